/*
 * Words a key mismatch for people and limits how often it is said, by a bit for each station or by
 * the time of the last saying, each under its own mutex.
 */
#include "emuboard/assembly/key_mismatch.h"

namespace emuboard {

std::string key_mismatch_text(const StationTable& table, std::uint8_t station) {
  const std::optional<StationAddress>& address = table.address(station);
  const std::string number = std::to_string(station);
  return "key mismatch: frames from " + (address ? address->text() : std::string("?")) +
         " claiming station " + number + " fail their code under our key: station " + number +
         " has another key (LANBOARD_KEY_FILE), or someone else sends from its address";
}

void KeyMismatchNotices::seen(std::uint8_t station) {
  {
    const std::lock_guard lock(mutex_);
    if (station >= told_.size() || told_[station]) return;
    told_[station] = true;
  }
  // The mutex is released by now, so the notices are never called with it held.
  notices_.post({machine::KEY_MISMATCH, key_mismatch_text(table_, station)});
}

bool KeyMismatchReminder::due(DeviceClock::Time now) {
  const std::lock_guard lock(mutex_);
  // Silent mismatches leave the time alone: after one said at 0 s, one at 59 s is dropped and one
  // at 60 s is said.
  if (last_said_ && now - *last_said_ < REMINDER_EVERY) return false;
  last_said_ = now;
  return true;
}

}  // namespace emuboard
