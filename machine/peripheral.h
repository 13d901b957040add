// What is plugged into the machine beside its own devices: a board and whatever records it.
// Its owner unplugs it before the machine shuts down.
#pragma once

#include <string_view>

namespace machine {

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  // The program's screen shows that test `number` begins, for the records of what is plugged
  // in (a trace marks it).
  virtual void test_begun(int /*number*/, std::string_view /*title*/) {}
};

}  // namespace machine
