// The floor of a program's start-up and memory: a C++ program that links the libraries the
// programs link (the cryptography library, zlib, the terminal database's, the C++ standard
// library through its stream output), starts them and writes one line.
#include <sodium.h>
#include <zlib.h>

#include <unistd.h>

#include <iostream>

#include <curses.h>
#include <term.h>

int main() {
  if (sodium_init() < 0) return 1;
  if (zlibVersion()[0] == '\0') return 1;
  // The terminal's description is read only for a terminal, as the programs read it.
  int found = 0;
  if (::isatty(1) != 0 && ::setupterm(nullptr, 1, &found) != OK) return 1;
  std::cout << "trivial program\n";
  return 0;
}
