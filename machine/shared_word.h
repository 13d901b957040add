// A 16-bit word of program memory that the main line shares with an interrupt handler. Every
// load and store is one indivisible access, fetched afresh each time; the handler's decrement
// is one read-modify-write. A load or a store by the main line is a step of the test clock; a
// load is also a look for the machine's idle detector. Only the word and the one hook into the
// machine are declared here, so that a program header holding such a word brings in nothing else of
// the machine.
#pragma once

#include <atomic>
#include <cstdint>

namespace machine {

// The load and the store of a shared word by the main line, through the machine of this
// process when one runs.
std::uint16_t read_shared_word(const std::atomic<std::uint16_t>& word);
void write_shared_word(std::atomic<std::uint16_t>& word, std::uint16_t value);

class SharedWord {
 public:
  constexpr SharedWord() = default;

  operator std::uint16_t() const {  // NOLINT(google-explicit-constructor): reads like the word
    return read_shared_word(value_);
  }
  SharedWord& operator=(std::uint16_t value) {
    write_shared_word(value_, value);
    return *this;
  }
  void decrement() { value_.fetch_sub(1, std::memory_order_relaxed); }
  // The word as a program's start finds it, set from outside the program's run (no access of
  // its main line): for tests that start a program's state afresh.
  void preset(std::uint16_t value) { value_.store(value, std::memory_order_relaxed); }

  SharedWord(const SharedWord&) = delete;
  SharedWord& operator=(const SharedWord&) = delete;

 private:
  std::atomic<std::uint16_t> value_{0};
  static_assert(std::atomic<std::uint16_t>::is_always_lock_free);
};

}  // namespace machine
