// Reading what a screen shows as UTF-8 in tests: its code points, when it is well-formed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// The code points of well-formed UTF-8 (each in its shortest form, no surrogate, nothing above
// U+10FFFF); nothing when `bytes` is not.
std::optional<std::u32string> utf8_code_points(std::string_view bytes);

}  // namespace testing_support
