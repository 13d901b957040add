// What the terminal on a file descriptor can show, from its description.
#pragma once

namespace machine {

// True when TERM names a terminal that the terminfo database knows, and it can clear the
// screen and show reverse video; false for an unset or empty TERM, `dumb`, a terminal that
// cannot, and one the database does not know.
bool terminal_clears_and_reverses(int fd);

}  // namespace machine
