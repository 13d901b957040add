// Text from outside (a file name from a setting) made safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace emuboard {

// The text with every byte outside printable ASCII, and the backslash, written as \xNN.
std::string printable(std::string_view text);

}  // namespace emuboard
