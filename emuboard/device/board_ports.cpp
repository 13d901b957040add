#include "emuboard/device/board_ports.h"

namespace emuboard {

BoardPorts::BoardPorts(machine::Machine& machine, BoardMemory& memory, CommandPort* transporter,
                       const Faults& faults, BoardEvents* events)
    : machine_(machine),
      memory_(memory),
      transporter_(transporter),
      counter_mask_(faults.counter_bit ? static_cast<std::uint16_t>(BOARD_ADDRESS_MASK &
                                                                    ~(1U << *faults.counter_bit))
                                       : BOARD_ADDRESS_MASK),
      raises_interrupt_(!faults.no_interrupt),
      events_(events) {
  machine_.bus().claim(LAN_STATUS_PORT, LAN_LAST_PORT, *this);
  if (faults.no_wire_mod) machine_.bus().claim(SYSTEM_PORT, SYSTEM_PORT, *this);
}

BoardPorts::~BoardPorts() { machine_.bus().release(*this); }

std::uint8_t BoardPorts::read(std::uint16_t port) {
  if (events_ != nullptr) [[unlikely]]
    return traced_read(port);
  return respond(port);
}

void BoardPorts::write(std::uint16_t port, std::uint8_t value) {
  if (events_ != nullptr) [[unlikely]]
    return traced_write(port, value);
  store(port, value);
}

std::uint8_t BoardPorts::respond(std::uint16_t port) {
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
    case SYSTEM_PORT: {
      const std::uint8_t value = memory_.read(counter_);
      set_counter(counter_ + 1U);
      return value;
    }
    default:
      return machine::FLOATING_BUS;
  }
}

void BoardPorts::store(std::uint16_t port, std::uint8_t value) {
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
      if (raises_interrupt_) {
        if (events_ != nullptr) events_->board_interrupt();
        machine_.raise_board_interrupt();
      }
      break;
    default:
      break;  // the unmodified board's decode of port 0x66 is for reads only
  }
}

// The line of an access follows what it caused where that is traced too: a command port read
// comes before the message that seeing "waiting" lets in, a command port write before the
// command it completes and the interrupt it strobes. The counter is shown where the access
// moved it.
std::uint8_t BoardPorts::traced_read(std::uint16_t port) {
  if (port == LAN_COMMAND_PORT) {
    const std::uint8_t value = memory_.read(counter_);
    events_->port_read(port, value);
    if (transporter_ != nullptr && transporter_->watching()) transporter_->seen(counter_, value);
    return value;
  }
  const std::uint8_t value = respond(port);
  if (port == LAN_DATA_PORT || port == SYSTEM_PORT) {
    events_->port_read(port, value, counter_);
  } else {
    events_->port_read(port, value);
  }
  return value;
}

void BoardPorts::traced_write(std::uint16_t port, std::uint8_t value) {
  if (port == LAN_COMMAND_PORT) {
    events_->port_write(port, value);
    store(port, value);
    return;
  }
  store(port, value);
  if (port == LAN_STATUS_PORT || port == LAN_ADDRESS_PORT || port == LAN_DATA_PORT) {
    events_->port_write(port, value, counter_);
  } else {
    events_->port_write(port, value);
  }
}

}  // namespace emuboard
