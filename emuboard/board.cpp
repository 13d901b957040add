#include "emuboard/board.h"

namespace emuboard {

LanBoard::LanBoard(machine::Machine& machine, BoardMemory& memory, CommandPort* transporter,
                   const Faults& faults)
    : machine_(machine),
      memory_(memory),
      transporter_(transporter),
      counter_mask_(faults.counter_bit ? static_cast<std::uint16_t>(BOARD_ADDRESS_MASK &
                                                                    ~(1U << *faults.counter_bit))
                                       : BOARD_ADDRESS_MASK),
      raises_interrupt_(!faults.no_interrupt) {
  machine_.bus().claim(LAN_STATUS_PORT, LAN_LAST_PORT, *this);
  if (faults.no_wire_mod) machine_.bus().claim(WIRE_MOD_PORT, WIRE_MOD_PORT, *this);
}

LanBoard::~LanBoard() { machine_.bus().release(*this); }

std::uint8_t LanBoard::read(std::uint16_t port) {
  switch (port) {
    case LAN_STATUS_PORT: {
      const bool ready = transporter_ != nullptr && transporter_->ready();
      return static_cast<std::uint8_t>((ready ? LAN_STATUS_READY : 0) | (counter_ >> 8));
    }
    case LAN_COMMAND_PORT: {
      const std::uint8_t value = memory_.read(counter_);
      if (transporter_ != nullptr && transporter_->watching()) transporter_->seen(counter_, value);
      return value;
    }
    case LAN_ADDRESS_PORT:
      return static_cast<std::uint8_t>(counter_ & 0xFF);
    case LAN_DATA_PORT:
    case WIRE_MOD_PORT: {
      const std::uint8_t value = memory_.read(counter_);
      set_counter(counter_ + 1U);
      return value;
    }
    default:
      return machine::FLOATING_BUS;
  }
}

void LanBoard::write(std::uint16_t port, std::uint8_t value) {
  switch (port) {
    case LAN_STATUS_PORT:
      set_counter((counter_ & 0x00FFU) | (unsigned{value} << 8));
      break;
    case LAN_ADDRESS_PORT:
      set_counter((counter_ & 0xFF00U) | value);
      break;
    case LAN_DATA_PORT:
      memory_.write(counter_, value);
      set_counter(counter_ + 1U);
      break;
    case LAN_COMMAND_PORT:
      if (transporter_ != nullptr) transporter_->offer(value);
      // The board strobes its interrupt line on every write of the command port, taken or
      // not, so a program sees the interrupt at a fixed point of its own instructions.
      if (raises_interrupt_) machine_.raise_board_interrupt();
      break;
    default:
      break;  // the unmodified board's decode of port 0x66 is for reads only
  }
}

}  // namespace emuboard
