// How a station that seems to have another key is told (StationLink's KeyMismatch). A program
// posts it as a notice of its run (machine/notices.h), once a station (a station of another
// frame version is told so in the same words, naming the version), which start-up shows on
// standard error after the screen's last line and keeps in the results; the echo station,
// which runs for days, says it on standard error when it first happens and then at most once a
// minute while it goes on.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "emuboard/device/device_clock.h"
#include "emuboard/network/station_link.h"
#include "emuboard/network/station_table.h"
#include "lanboard/board_map.h"
#include "machine/notices.h"

namespace emuboard {

// The line that says it, naming the station the frames claimed, the address they came from (its
// entry of `table`) and, when they were of another version than this board's, that version.
std::string key_mismatch_text(const StationTable& table, std::uint8_t station,
                              std::uint8_t version = FRAME_VERSION);

// Posts a notice of kind machine::KEY_MISMATCH the first time each station of `table` seems
// to have another key. It and the notices must outlive the link it listens to.
class KeyMismatchNotices {
 public:
  KeyMismatchNotices(machine::Notices& notices, StationTable table)
      : notices_(notices), table_(std::move(table)) {}

  KeyMismatch listener() {
    return [this](std::uint8_t station, std::uint64_t, std::uint8_t version) {
      seen(station, version);
    };
  }

 private:
  void seen(std::uint8_t station, std::uint8_t version);

  machine::Notices& notices_;
  const StationTable table_;
  std::mutex mutex_;
  std::bitset<LAN_STATION_COUNT> told_;
};

// When the echo station says it again: at the first mismatch, and then at most once every
// REMINDER_EVERY, whichever station it is about.
class KeyMismatchReminder {
 public:
  static constexpr DeviceClock::Duration REMINDER_EVERY = std::chrono::minutes(1);

  // Whether a mismatch seen at `now` is to be said now.
  bool due(DeviceClock::Time now);

 private:
  std::mutex mutex_;
  std::optional<DeviceClock::Time> last_said_;
};

}  // namespace emuboard
