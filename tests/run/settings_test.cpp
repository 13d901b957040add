// The run's own settings read from the environment: the machine's tick rate and the bound of
// every record.
#include "run/settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/settings.h"
#include "machine/machine.h"

namespace {

// Sets the tick rate for a test and removes it afterwards.
class RunSetting : public ::testing::Test {
 protected:
  static constexpr const char* TICK_HZ = "LANBOARD_TICK_HZ";
  void TearDown() override { ::unsetenv(TICK_HZ); }
  static void set(const char* name, const char* value) { ::setenv(name, value, 1); }
  // The message of the SettingError that `read` throws, or "" when it throws none.
  template <typename Read>
  static std::string refusal(Read read) {
    try {
      read();
    } catch (const host::SettingError& error) {
      return error.what();
    }
    return "";
  }
};

TEST_F(RunSetting, AnEmptyTickRateMeansTheDefault) {
  set(TICK_HZ, "");
  EXPECT_EQ(run::machine_settings_from_environment().tick_hz, machine::DEFAULT_TICK_HZ);
}

TEST_F(RunSetting, ATickRateIsTakenWithItsFraction) {
  set(TICK_HZ, "0.2");
  EXPECT_EQ(run::machine_settings_from_environment().tick_hz, 0.2);
}

TEST_F(RunSetting, ARefusedTickRateNamesTheVariableTheFormAndTheValue) {
  set(TICK_HZ, " 18.2");
  EXPECT_EQ(refusal([] { run::machine_settings_from_environment(); }),
            "LANBOARD_TICK_HZ: expected ticks per second, a number from 0.1 to 10000 (for "
            "example 18.2), got ' 18.2'");
}

TEST(RecordLimit, IsReadWithItsMultiples) {
  struct Case {
    const char* value;
    std::uint64_t limit;  // 0: refused
  };
  const Case cases[] = {
      {"", run::RECORD_LIMIT_DEFAULT},
      {"65536", 65536},
      {"64k", 65536},
      {"3M", 3u << 20},
      {"2G", 2ull << 30},
      {"1k", 0},
      {"64K", 0},
      {"-5M", 0},
      {"M", 0},
      {" 64M", 0},
      {"5T", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("LANBOARD_RECORD_LIMIT", c.value, 1);
    if (c.limit == 0) {
      EXPECT_THROW(run::record_limit_from_environment(), host::SettingError);
    } else {
      EXPECT_EQ(run::record_limit_from_environment(), c.limit);
    }
  }
  ::unsetenv("LANBOARD_RECORD_LIMIT");
}

}  // namespace
