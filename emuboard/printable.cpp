/*
 * Copies a text byte by byte, with a four-character hex escape for each byte not shown as itself.
 */
#include "emuboard/printable.h"

namespace emuboard {

std::string printable(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so a byte from 0x80 up indexes HEX correctly: 0xE9 gives \xE9.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      shown += c;
    } else {
      shown += "\\x";
      shown += HEX[byte >> 4];
      shown += HEX[byte & 0xF];
    }
  }
  return shown;
}

}  // namespace emuboard
