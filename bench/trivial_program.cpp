// The floor of a program's start-up and memory: a C++ program that links the libraries the
// programs link (the cryptography library, the C++ standard library through its stream
// output), starts them and writes one line.
#include <sodium.h>

#include <iostream>

int main() {
  if (sodium_init() < 0) return 1;
  std::cout << "trivial program\n";
  return 0;
}
