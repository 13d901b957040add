/*
 * Checks how the text of settings becomes values, and how bad text is reported. The fault list is
 * parsed directly; station, port base and tick rate go through real environment variables and the
 * two functions that read them. Good input is compared with the expected values, while bad input
 * has to end in a host::SettingError whose text starts with the variable's name. The last test
 * holds bound_datagrams to the same form of message.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "emuboard/assembly/board_settings.h"
#include "host/settings.h"
#include "machine/machine.h"
#include "run/settings.h"
#include "support/port_range.h"

namespace {

using emuboard::parse_faults;

// Several values sit on their upper limit: counter bit 11, address 0xFFF, bit 7, loss 100.
// BadFault tries the next value up for each of them. memory-stuck comes twice, once in hex and
// once in decimal, and has to yield two entries in the order written.
TEST(Faults, EveryFormIsUnderstood) {
  const emuboard::Faults faults = parse_faults(
      "no-board,counter-bit=11,memory-stuck=0xFFF:7:0,memory-stuck=10:0:1,no-interrupt,"
      "no-wire-mod,transporter-dead,transporter-mute,refuse-sends=0x10,send-error=0x81,"
      "receive-error=3,loss=100,duplicate=0");
  EXPECT_TRUE(faults.no_board);
  EXPECT_EQ(faults.counter_bit, 11);
  ASSERT_EQ(faults.stuck_bits.size(), 2U);
  EXPECT_EQ(faults.stuck_bits[0].address, 0xFFF);
  EXPECT_EQ(faults.stuck_bits[0].bit, 7);
  EXPECT_FALSE(faults.stuck_bits[0].value);
  EXPECT_EQ(faults.stuck_bits[1].address, 10);
  EXPECT_TRUE(faults.stuck_bits[1].value);
  EXPECT_TRUE(faults.no_interrupt && faults.no_wire_mod);
  EXPECT_TRUE(faults.transporter_dead && faults.transporter_mute);
  EXPECT_EQ(faults.refuse_sends, 16U);
  EXPECT_EQ(faults.send_error, 0x81);
  EXPECT_EQ(faults.receive_error, 3);
  EXPECT_EQ(faults.loss_percent, 100);
  EXPECT_EQ(faults.duplicate_percent, 0);
}

TEST(Faults, NothingMeansNoFault) {
  const emuboard::Faults faults = parse_faults("");
  EXPECT_FALSE(faults.no_board || faults.counter_bit || !faults.stuck_bits.empty());
}

class BadFault : public ::testing::TestWithParam<const char*> {};

TEST_P(BadFault, IsRefusedWithOneLineNamingTheVariableAndTheForms) {
  try {
    // The result is dropped because the throw is what counts; a list that is accepted runs on into
    // FAIL.
    static_cast<void>(parse_faults(GetParam()));
    FAIL() << "accepted '" << GetParam() << "'";
  } catch (const host::SettingError& error) {
    const std::string message = error.what();
    // rfind from position 0 can match at the front alone, so a result of 0 means that the message
    // begins with this text.
    EXPECT_EQ(message.rfind("LANBOARD_FAULTS: ", 0), 0U) << message;
    EXPECT_NE(message.find("memory-stuck=ADDR:BIT:V"), std::string::npos);
    EXPECT_EQ(message.find('\n'), std::string::npos);
  }
}

// The cases go one past a limit (4294967296 is 2^32, one more than 32 bits hold), leave a part
// out, add one too many, or put a blank, a tab or an empty entry somewhere in the list. A lone
// blank is refused although the empty string means no fault.
INSTANTIATE_TEST_SUITE_P(
    Forms, BadFault,
    ::testing::Values("no-such-fault", "counter-bit=12", "counter-bit=", "counter-bit",
                      "counter-bit=0x", "counter-bit=-1", "memory-stuck=0x1000:0:1",
                      "memory-stuck=1:8:1", "memory-stuck=1:0:2", "memory-stuck=1:0",
                      "memory-stuck=1:0:1:0", "no-board=1", "send-error=0xFF", "receive-error=256",
                      "loss=101", "duplicate=5%", "refuse-sends=4294967296",
                      "no-board,,no-interrupt", "no-board,", ",no-board", "No-Board", " no-board",
                      "no-board ", "no-board, no-interrupt", "loss= 5", "loss=5 ", "loss =5",
                      "memory-stuck=1: 0:1", "counter-bit=\t3", " "));

// Sets environment variables for one test and puts them back.
class Environment : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so that a value set by one test does not reach the next in
  // the same process.
  void TearDown() override {
    for (const char* name :
         {"LANBOARD_STATION", "LANBOARD_PORT_BASE", "LANBOARD_FAULTS", "LANBOARD_TICK_HZ"}) {
      ::unsetenv(name);
    }
  }
  static void set(const char* name, const char* value) { ::setenv(name, value, 1); }
};

TEST_F(Environment, DefaultsApplyWhenNothingIsSet) {
  // The argument is the station used when LANBOARD_STATION gives none: 1 comes back here, while in
  // the next test 0 gives way to 0x3F.
  const emuboard::BoardSettings settings = emuboard::BoardSettings::from_environment(1);
  EXPECT_EQ(settings.station, 1);
  EXPECT_EQ(settings.port_base, emuboard::DEFAULT_PORT_BASE);
  EXPECT_EQ(run::machine_settings_from_environment().tick_hz, 18.2);
}

TEST_F(Environment, ValuesAreTakenInDecimalOrHex) {
  set("LANBOARD_STATION", "0x3F");
  set("LANBOARD_PORT_BASE", "40000");
  set("LANBOARD_FAULTS", "no-interrupt");
  set("LANBOARD_TICK_HZ", "1000");
  const emuboard::BoardSettings settings = emuboard::BoardSettings::from_environment(0);
  EXPECT_EQ(settings.station, 63);
  EXPECT_EQ(settings.port_base, 40000);
  EXPECT_TRUE(settings.faults.no_interrupt);
  EXPECT_EQ(run::machine_settings_from_environment().tick_hz, 1000.0);
}

// A variable set to "" still exists, so getenv returns an empty string for it and not null; the
// reader has to treat both alike.
TEST_F(Environment, AnEmptyValueMeansUnset) {
  for (const char* name : {"LANBOARD_STATION", "LANBOARD_PORT_BASE", "LANBOARD_FAULTS"}) {
    set(name, "");
  }
  const emuboard::BoardSettings settings = emuboard::BoardSettings::from_environment(1);
  EXPECT_EQ(settings.station, 1);
  EXPECT_EQ(settings.port_base, emuboard::DEFAULT_PORT_BASE);
  EXPECT_FALSE(settings.faults.no_board || settings.faults.no_interrupt);
}

struct BadSetting {
  const char* variable;
  const char* value;
};

// A case shown as the setting it makes, its value quoted so that blanks show.
void PrintTo(const BadSetting& setting, std::ostream* out) {
  *out << setting.variable << "='" << setting.value << "'";
}

// Environment already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class BadEnvironment : public Environment, public ::testing::WithParamInterface<BadSetting> {};

TEST_P(BadEnvironment, IsRefusedNamingTheVariable) {
  set(GetParam().variable, GetParam().value);
  try {
    // Both readers are called because the table mixes their variables: a bad LANBOARD_TICK_HZ
    // passes the first one and has to be refused by the second.
    static_cast<void>(emuboard::BoardSettings::from_environment(0));
    static_cast<void>(run::machine_settings_from_environment());
    FAIL() << GetParam().variable << "=" << GetParam().value << " was accepted";
  } catch (const host::SettingError& error) {
    EXPECT_EQ(std::string(error.what()).rfind(std::string(GetParam().variable) + ": ", 0), 0U)
        << error.what();
  }
}

// Some of these are near misses: station 64 follows the last one, 63, and 65473 + 63 is 65536, one
// past the highest port number. "nan" needs a case of its own, as comparisons such as less-than
// are false for it and a plain range check may let it through. "1e3" is refused although "1000" is
// taken.
INSTANTIATE_TEST_SUITE_P(
    Values, BadEnvironment,
    ::testing::Values(
        BadSetting{"LANBOARD_STATION", "64"}, BadSetting{"LANBOARD_STATION", "one"},
        BadSetting{"LANBOARD_PORT_BASE", "1023"}, BadSetting{"LANBOARD_PORT_BASE", "65473"},
        BadSetting{"LANBOARD_TICK_HZ", "0"}, BadSetting{"LANBOARD_TICK_HZ", "fast"},
        BadSetting{"LANBOARD_TICK_HZ", "18.2x"}, BadSetting{"LANBOARD_TICK_HZ", "nan"},
        BadSetting{"LANBOARD_TICK_HZ", "20000"}, BadSetting{"LANBOARD_STATION", " 1"},
        BadSetting{"LANBOARD_STATION", "1 "}, BadSetting{"LANBOARD_STATION", " "},
        BadSetting{"LANBOARD_PORT_BASE", " 40000"}, BadSetting{"LANBOARD_PORT_BASE", "40000 "},
        BadSetting{"LANBOARD_FAULTS", " no-board"}, BadSetting{"LANBOARD_FAULTS", "no-board "},
        BadSetting{"LANBOARD_TICK_HZ", " 18.2"}, BadSetting{"LANBOARD_TICK_HZ", "18.2 "},
        BadSetting{"LANBOARD_TICK_HZ", "1e3"}));

// What the datagram layer refuses to bind is a bad setting, named as the user gave it.
TEST(BoundDatagrams, AreRefusedNamingTheSettingAtFault) {
  const testing_support::PortRange ports;
  // Gives back the error text, or "bound" when nothing was thrown, so that one string comparison
  // covers both outcomes.
  const auto refusal = [](std::uint8_t station, const emuboard::StationTable& network) {
    emuboard::UdpSettings settings;
    settings.station = station;
    settings.network = network;
    try {
      static_cast<void>(emuboard::bound_datagrams(settings));
    } catch (const host::SettingError& error) {
      return std::string(error.what());
    }
    return std::string("bound");
  };
  EXPECT_EQ(refusal(64, emuboard::StationTable::loopback(ports.base())),
            "LANBOARD_STATION: station 64 is outside stations 0-63");
  // The table lists station 1 alone, so the fault lies with the network setting, and the message
  // carries the name "lab.net" that was handed to parse.
  EXPECT_EQ(refusal(2, emuboard::StationTable::parse("1 127.0.0.1\n", "lab.net", ports.base(), 1)),
            "LANBOARD_NETWORK: lab.net: this board's station 2 has no entry in the table");
  // The same kind of table as in the first case binds for station 1, which shows that the station
  // number 64 was the reason for that refusal.
  EXPECT_EQ(refusal(1, emuboard::StationTable::loopback(ports.base())), "bound");
}

}  // namespace
