/*
 * Words the message about a station whose frames fail their check, and limits how often it is
 * told. KeyMismatchNotices posts it once for each station, while KeyMismatchReminder only answers
 * whether a minute has passed since it last said yes. Each guards its state with its own mutex.
 */
#include "emuboard/assembly/key_mismatch.h"

namespace emuboard {

std::string key_mismatch_text(const StationTable& table, std::uint8_t station,
                              std::uint8_t version) {
  const std::optional<StationAddress>& address = table.address(station);
  const std::string number = std::to_string(station);
  const std::string from = "frames from " + (address ? address->text() : std::string("?")) +
                           " claiming station " + number;
  if (version != FRAME_VERSION) {
    return "version mismatch: " + from + " are of frame version " + std::to_string(version) +
           ", which this board drops (it speaks version " + std::to_string(FRAME_VERSION) +
           "): station " + number +
           " runs another release of lanboard, or someone else sends from its address";
  }
  return "key mismatch: " + from + " fail their code under our key: station " + number +
         " has another key (LANBOARD_KEY_FILE), or someone else sends from its address";
}

void KeyMismatchNotices::seen(std::uint8_t station, std::uint8_t version) {
  {
    const std::lock_guard lock(mutex_);
    // A number beyond the table is ignored, since indexing the bitset with it would be undefined.
    if (station >= told_.size() || told_[station]) return;
    told_[station] = true;
  }
  // Posted after the lock is released; the flag set under it already keeps a second caller from
  // posting for the same station.
  notices_.post({machine::KEY_MISMATCH, key_mismatch_text(table_, station, version)});
}

bool KeyMismatchReminder::due(DeviceClock::Time now) {
  const std::lock_guard lock(mutex_);
  // A refused call leaves last_said_ alone, so steady mismatches cannot put the next reminder off:
  // calls at 0, 30 and 60 seconds give true, false, true.
  if (last_said_ && now - *last_said_ < REMINDER_EVERY) return false;
  last_said_ = now;
  return true;
}

}  // namespace emuboard
