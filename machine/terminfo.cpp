// Asks the terminal's description (TERM, looked up in the terminfo database) what it can do.
// Kept apart from the console: the terminfo header defines many short names as macros.
#include "machine/terminfo.h"

#include <curses.h>
#include <term.h>

#include <cstdlib>

namespace machine {
namespace {

bool has_string(const char* capability) {
  char* const value = ::tigetstr(capability);
  return value != nullptr && value != reinterpret_cast<char*>(-1) && *value != '\0';
}

}  // namespace

bool terminal_clears_and_reverses(int fd) {
  const char* const name = std::getenv("TERM");
  if (name == nullptr || *name == '\0') return false;
  int found = 0;
  // With a place for the error, a terminal the database does not know is a result, not a
  // message on standard error.
  if (::setupterm(name, fd, &found) != OK || found != 1) return false;
  const bool can = has_string("clear") && has_string("rev");
  ::del_curterm(cur_term);
  return can;
}

}  // namespace machine
