// How a key mismatch is told: a program's board posts one notice a station, naming the station
// and its address; the echo station says it at the first one and then at most once a minute.
#include "emuboard/assembly/key_mismatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "machine/notices.h"

namespace {

using std::chrono::seconds;

TEST(emuboard_key_mismatch, AProgramPostsOneNoticeAStationNamingItAndItsAddress) {
  constexpr std::uint16_t BASE = 40000;
  machine::Notices notices;
  emuboard::KeyMismatchNotices mismatches(notices, emuboard::StationTable::loopback(BASE));
  const emuboard::KeyMismatch told = mismatches.listener();
  for (const int station : {2, 2, 5, 2, 5}) {
    told(static_cast<std::uint8_t>(station), 3, emuboard::FRAME_VERSION);
  }

  const std::vector<machine::Notice> posted = notices.posted();
  ASSERT_EQ(posted.size(), 2u);
  const std::string prefix = "key mismatch: frames from 127.0.0.1:";
  for (std::size_t i = 0; i < posted.size(); ++i) {
    const std::string station = i == 0 ? "2" : "5";
    SCOPED_TRACE("station " + station);
    EXPECT_EQ(posted[i].kind, machine::KEY_MISMATCH);
    EXPECT_EQ(posted[i].text, prefix + std::to_string(BASE + std::stoi(station)) +
                                  " claiming station " + station +
                                  " fail their code under our key: station " + station +
                                  " has another key (LANBOARD_KEY_FILE), or someone else sends "
                                  "from its address");
  }
}

// Frames of another version are told in the same way, naming the version; a station is told
// once, whichever it was told of first.
TEST(emuboard_key_mismatch, AStationOfAnotherVersionIsToldSoNamingTheVersion) {
  constexpr std::uint16_t BASE = 40000;
  machine::Notices notices;
  emuboard::KeyMismatchNotices mismatches(notices, emuboard::StationTable::loopback(BASE));
  const emuboard::KeyMismatch told = mismatches.listener();
  told(1, 3, 3);
  told(1, 4, emuboard::FRAME_VERSION);
  ASSERT_EQ(notices.posted().size(), 1u);
  EXPECT_EQ(notices.posted()[0].kind, machine::KEY_MISMATCH);
  EXPECT_EQ(notices.posted()[0].text,
            "version mismatch: frames from 127.0.0.1:40001 claiming station 1 are of frame "
            "version 3, which this board drops (it speaks version 4): station 1 runs another "
            "release of lanboard, or someone else sends from its address");
}

TEST(emuboard_key_mismatch, TheEchoStationSaysItAtTheFirstAndThenAtMostOnceAMinute) {
  struct Seen {
    emuboard::DeviceClock::Duration at;
    bool said;
  };
  // The minute runs from the last time it was said, not from the last mismatch: 60 s is only 1 s
  // after the one at 59 s, yet it is said, and 61 s is then too early again.
  const Seen seen[] = {
      {seconds(0), true},   {seconds(1), false},  {seconds(59), false},  {seconds(60), true},
      {seconds(61), false}, {seconds(200), true}, {seconds(200), false},
  };
  // One reminder serves the whole table and remembers between rows, so their order matters.
  emuboard::KeyMismatchReminder reminder;
  ASSERT_EQ(emuboard::KeyMismatchReminder::REMINDER_EVERY, seconds(60));
  for (const Seen& s : seen) {
    SCOPED_TRACE(std::to_string(s.at.count()) + " ns");
    EXPECT_EQ(reminder.due(emuboard::DeviceClock::Time(s.at)), s.said);
  }
}

}  // namespace
