// The cases of a table carry a name, which GoogleTest shows in place of the case's bytes.
// A test file brings it in with `using testing_support::PrintTo;` beside its case types.
#pragma once

#include <ostream>
#include <string_view>

namespace testing_support {

template <typename Case>
requires requires(const Case& test_case) { std::string_view(test_case.name); }
void PrintTo(const Case& test_case, std::ostream* out) { *out << test_case.name; }

}  // namespace testing_support
