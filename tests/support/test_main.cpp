// The main of every GoogleTest program here. The tests start from a clean slate: the LANBOARD_*
// settings of the caller's environment are removed before any test reads one or passes it on,
// so a user who exported a setting gets the same results as one who did not.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

void unset_lanboard_settings() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view entry_text(*entry);
    if (entry_text.starts_with("LANBOARD_")) {
      names.emplace_back(entry_text.substr(0, entry_text.find('=')));
    }
  }
  for (const std::string& name : names) ::unsetenv(name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  unset_lanboard_settings();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
