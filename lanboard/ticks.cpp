// The tick counter: a count-down word that the timer interrupt decrements, the handler that
// does it, and the one waiting operation built on it.
#include "lanboard/lanboard.h"
#include "machine/pc.h"

machine::SharedWord tick_counter;

void tick_handler() {
  tick_counter.decrement();
  pc::int86(TICK_CHAIN_INTERRUPT);
}

void hook_tick_interrupt() {
  pc::disable();
  const pc::InterruptHandler previous = pc::get_vector(TICK_INTERRUPT);
  // Installed already: taking tick_handler for the previous handler would make it call itself.
  if (previous != tick_handler) {
    pc::set_vector(TICK_INTERRUPT, tick_handler);
    pc::set_vector(TICK_CHAIN_INTERRUPT, previous);
  }
  pc::enable();
}

void delay(std::uint16_t units) {
  const auto count = static_cast<std::uint8_t>(units & 0xFF);
  // No caller waits zero units; a count-down from 0 would last 65,535 ticks.
  if (count == 0) return;
  tick_counter = static_cast<std::uint16_t>(count * TICKS_PER_DELAY_UNIT);
  while (tick_counter != 1) {
  }
}
