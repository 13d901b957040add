// Every parser of a setting, on any text: whole numbers, fractions, the fault list and the
// station table. The first byte picks the parser and its limits; the rest is the text.
//
// What must hold: a parsed number lies within its limits; a refusal is a SettingError (the
// table's own, TableRefused) whose message is one line of printable text, however the value
// was made; nothing else is thrown.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "emuboard/assembly/board_settings.h"
#include "emuboard/network/station_table.h"
#include "fuzz/input.h"
#include "host/settings.h"

namespace {

// Upper limits for the whole-number parser, picked by the choice byte; the last is the largest
// 32-bit value, so there the check on the result cannot fail.
constexpr std::array<std::uint32_t, 4> NUMBER_LIMITS{63, 0xFFFF, 100, UINT32_MAX};
struct FractionLimits {
  double min;
  double max;
};
// The last pair has equal ends, so 1.0 is the one fraction that may be accepted under it.
constexpr std::array<FractionLimits, 3> FRACTION_LIMITS{{{0.1, 1000.0}, {0.0, 100.0}, {1.0, 1.0}}};

void check_message(std::string_view message) {
  fuzz::check(!message.empty(), "a refusal says something");
  for (const char c : message) {
    // A line feed (0x0A) fails the lower bound, and 0x7F and every byte above it fail the upper
    // one, so non-ASCII text must not reach a message raw.
    const auto byte = static_cast<unsigned char>(c);
    fuzz::check(byte >= 0x20 && byte < 0x7F, "a refusal is one line of printable text");
  }
}

void check_faults(const emuboard::Faults& faults) {
  // An absent counter bit passes; only a present one has a range to keep.
  fuzz::check(!faults.counter_bit || *faults.counter_bit < 12, "counter bit within 0-11");
  fuzz::check(faults.loss_percent <= 100 && faults.duplicate_percent <= 100,
              "percentages within 0-100");
  for (const emuboard::StuckBit& stuck : faults.stuck_bits) {
    fuzz::check(stuck.address < BOARD_MEMORY_SIZE && stuck.bit < 8, "stuck bit on the board");
  }
}

// Only the station's own entry is required; other stations may be missing and are skipped.
void check_table(const emuboard::StationTable& table, std::uint8_t own_station) {
  fuzz::check(table.address(own_station).has_value(), "the own station has an entry");
  for (std::uint8_t station = 0; station < LAN_STATION_COUNT; ++station) {
    const auto& address = table.address(station);
    if (!address) continue;
    fuzz::check(address->family() == AF_INET || address->family() == AF_INET6,
                "an entry is IPv4 or IPv6");
    // The lookup must lead back to the same station, so two stations sharing one address cannot
    // both pass.
    fuzz::check(table.station_at(address->get(), address->size()) == station,
                "an entry's address names its own station alone");
  }
}

void parse(std::uint8_t choice, fuzz::Input& input) {
  switch (choice % 5) {
    case 0: {
      const std::uint32_t max = NUMBER_LIMITS[(choice >> 3) % NUMBER_LIMITS.size()];
      const auto number = host::parse_number(input.rest_as_text(), max);
      fuzz::check(!number || *number <= max, "a number within its limit");
      break;
    }
    case 1: {
      const FractionLimits limits = FRACTION_LIMITS[(choice >> 3) % FRACTION_LIMITS.size()];
      const auto fraction = host::parse_fraction(input.rest_as_text(), limits.min, limits.max);
      fuzz::check(!fraction || (std::isfinite(*fraction) && *fraction >= limits.min &&
                                *fraction <= limits.max),
                  "a fraction within its limits");
      break;
    }
    case 2:
      check_faults(emuboard::parse_faults(input.rest_as_text()));
      break;
    case 3: {
      const std::uint16_t port_base = input.u16();
      const std::uint8_t own_station = input.byte() % LAN_STATION_COUNT;
      check_table(
          emuboard::StationTable::parse(input.rest_as_text(), "net.txt", port_base, own_station),
          own_station);
      break;
    }
    case 4:
      check_message(host::quoted(input.rest_as_text()));
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t choice = input.byte();
  try {
    parse(choice, input);
  } catch (const host::SettingError& error) {
    check_message(error.what());
  } catch (const emuboard::TableRefused& refused) {
    check_message(refused.what());
  }
  return 0;
}
