// Where a recording or a replay meets the machine: everything the program takes in from
// outside crosses here (the value of every port read, the points at which ticks and hardware
// interrupts enter, the firmware services' answers, the answers of its text files), and so
// does every port write it makes.
//
// Points are counted in steps of the main line: a step is an access of the main line to a port
// or a shared word (not one made by an interrupt handler), counted from 1. An interrupt that
// enters after `step` steps have begun enters, in a replay, just before step `step` + 1.
#pragma once

#include <cstdint>
#include <span>

#include "machine/interrupts.h"

namespace machine {

enum class FileCall : std::uint8_t { open = 1, seek = 2, read = 3, close = 4 };

// Told of each port access of a replay, with the value recorded for it: what stands in for the
// board in a replay (its trace) sees the accesses as the board saw them.
class PortObserver {
 public:
  virtual void port_read(std::uint16_t port, std::uint8_t value) = 0;
  virtual void port_written(std::uint16_t port, std::uint8_t value) = 0;

 protected:
  PortObserver() = default;
  PortObserver(const PortObserver&) = default;
  PortObserver& operator=(const PortObserver&) = default;
  ~PortObserver() = default;
};

class Tap {
 public:
  virtual ~Tap() = default;

  // True for a replay: no tick comes from the timer and no file is opened; the tap supplies
  // them.
  virtual bool replaying() const = 0;

  // Before step `step` of the main line begins (steps() is `step` - 1): a replay enters the
  // ticks and interrupts due.
  virtual void before_step(std::uint64_t step) = 0;

  // A port read, with what the device answered; returns what the program is given.
  // `in_handler`: the access is an interrupt handler's, not the main line's.
  virtual std::uint8_t port_read(std::uint16_t port, std::uint8_t value, bool in_handler) = 0;
  // A port write, before it reaches the device.
  virtual void port_written(std::uint16_t port, std::uint8_t value, bool in_handler) = 0;

  // A recording's: the timer ticked, or a hardware interrupt's handler is entered, after
  // `step` steps of the main line began.
  virtual void ticked(std::uint64_t step) = 0;
  virtual void interrupt_entered(std::uint8_t vector, std::uint64_t step) = 0;

  // A firmware service called with registers (pc::int86): the registers it answered with;
  // returns those the program is given.
  virtual Registers service_answer(std::uint8_t number, const Registers& answered) = 0;

  // A text file's service: its result as the files gave it (nothing in a replay), and for a
  // read the bytes delivered; returns the result the program is given, the bytes filled in.
  virtual int file_answer(FileCall call, int result, std::span<std::uint8_t> bytes) = 0;

 protected:
  Tap() = default;
  Tap(const Tap&) = default;
  Tap& operator=(const Tap&) = default;
};

}  // namespace machine
