// The floor of a program's start-up and memory: a C++ program that links the cryptography
// library the programs link, starts it and writes one line.
#include <sodium.h>

#include <cstdio>

int main() {
  if (sodium_init() < 0) return 1;
  std::puts("trivial program");
  return 0;
}
