/*
 * Decodes UTF-8 strictly in one forward pass: the lead byte gives the sequence's length, each
 * continuation byte adds six bits, and the finished code point is checked before it is kept. One
 * bad sequence makes the whole result empty, so a caller never gets part of a text.
 */
#include "support/utf8.h"

#include <array>
#include <cstddef>

namespace testing_support {

std::optional<std::u32string> utf8_code_points(std::string_view bytes) {
  // The least code point of each length, for the shortest form.
  constexpr std::array<char32_t, 5> LEAST{0, 0, 0x80, 0x800, 0x10000};
  std::u32string points;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = lead < 0x80   ? 1
                               : lead < 0xC2 ? 0
                               : lead < 0xE0 ? 2
                               : lead < 0xF0 ? 3
                               : lead < 0xF5 ? 4
                                             : 0;
    // The length is checked against what is left, so bytes[i + k] below stays inside the view.
    if (length == 0 || bytes.size() - i < length) return std::nullopt;
    // The mask keeps the lead's own bits: for E2 82 AC, 0xE2 & 0x0F is 2, and the two rounds below
    // make it 0x82, then 0x20AC.
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      point = point << 6 | (next & 0x3F);
    }
    if (point < LEAST[length] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) {
      return std::nullopt;
    }
    points += point;
    i += length;
  }
  return points;
}

}  // namespace testing_support
