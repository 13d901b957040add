/*
 * Turns the environment's variables into a board's settings, and those settings into its bound UDP
 * layer. BoardSettings::from_environment settles the station and the port base first and reads the
 * station table last, because the table depends on both. A fault list is cut at its commas by
 * parse_faults, and parse_one applies each piece to one shared Faults. Refusals of the table
 * reader and of the socket's binding are caught here and thrown again as host::SettingError, so
 * that the message begins with a variable the user can change.
 */
#include "emuboard/assembly/board_settings.h"

#include <string>

#include "host/settings.h"

namespace emuboard {
namespace {

using host::parse_number;
using host::SettingError;

// These ranges repeat the limits that parse_one passes to number_or_fail, so a change to either
// has to be made in both.
constexpr const char* FAULT_FORMS =
    "no-board, counter-bit=B (0-11), memory-stuck=ADDR:BIT:V (ADDR 0-0xFFF, BIT 0-7, V 0 or 1), "
    "no-interrupt, no-wire-mod, transporter-dead, transporter-mute, refuse-sends=N, "
    "send-error=CODE (0-0xFE), receive-error=CODE (0-0xFE), loss=P and duplicate=P (percent "
    "0-100), separated by commas without blanks; numbers in decimal or 0x hex";

// Being noreturn lets callers go on without an else, as number_or_fail does when it dereferences
// its value after the check.
[[noreturn]] void bad_fault(std::string_view fault) {
  throw SettingError("LANBOARD_FAULTS: cannot use " + host::quoted(fault) +
                     "; accepted: " + FAULT_FORMS);
}

// `fault` is the whole item, kept for the message, and `text` only the number within it. The
// narrowing casts in parse_one rely on `max` to fit their 8 or 16 bits.
std::uint32_t number_or_fail(std::string_view fault, std::string_view text, std::uint32_t max) {
  const std::optional<std::uint32_t> value = parse_number(text, max);
  if (!value) bad_fault(fault);
  return *value;
}

// Splits at the first '=': "send-error=0x10" gives the name "send-error" and the value "0x10".
// Without '=' the name is the whole item, and has_value tells "loss" from "loss=".
void parse_one(std::string_view fault, Faults& faults) {
  const std::size_t equals = fault.find('=');
  const std::string_view name = fault.substr(0, equals);
  const bool has_value = equals != std::string_view::npos;
  const std::string_view value = has_value ? fault.substr(equals + 1) : std::string_view{};

  struct Flag {
    std::string_view name;
    bool Faults::*member;
  };
  // Each row ties a name to the bool it sets through a member pointer, so a new valueless fault
  // needs a row here and a mention in FAULT_FORMS.
  static constexpr Flag FLAGS[] = {
      {"no-board", &Faults::no_board},
      {"no-interrupt", &Faults::no_interrupt},
      {"no-wire-mod", &Faults::no_wire_mod},
      {"transporter-dead", &Faults::transporter_dead},
      {"transporter-mute", &Faults::transporter_mute},
  };
  for (const Flag& flag : FLAGS) {
    if (name == flag.name) {
      if (has_value) bad_fault(fault);
      faults.*flag.member = true;
      return;
    }
  }
  // An unknown name without a value also ends here, with the same message as a known one that
  // lacks its value.
  if (!has_value) bad_fault(fault);

  constexpr std::uint32_t MAX_CODE = 0xFE;
  constexpr std::uint32_t MAX_PERCENT = 100;
  if (name == "counter-bit") {
    faults.counter_bit = static_cast<std::uint8_t>(number_or_fail(fault, value, 11));
  } else if (name == "memory-stuck") {
    // When the first colon is missing, `second` becomes npos too, so one check covers both. In
    // "0x1F0:3:1" the colons are at 5 and 7, which gives address 0x1F0, bit 3 and value 1.
    const std::size_t first = value.find(':');
    const std::size_t second = first == std::string_view::npos ? first : value.find(':', first + 1);
    if (second == std::string_view::npos) bad_fault(fault);
    // Repeated memory-stuck items add up, while a repeated fault of the other kinds with a value
    // overwrites the earlier one.
    faults.stuck_bits.push_back(
        StuckBit{static_cast<std::uint16_t>(number_or_fail(fault, value.substr(0, first), 0xFFF)),
                 static_cast<std::uint8_t>(
                     number_or_fail(fault, value.substr(first + 1, second - first - 1), 7)),
                 number_or_fail(fault, value.substr(second + 1), 1) == 1});
  } else if (name == "refuse-sends") {
    faults.refuse_sends = number_or_fail(fault, value, UINT32_MAX);
  } else if (name == "send-error") {
    faults.send_error = static_cast<std::uint8_t>(number_or_fail(fault, value, MAX_CODE));
  } else if (name == "receive-error") {
    faults.receive_error = static_cast<std::uint8_t>(number_or_fail(fault, value, MAX_CODE));
  } else if (name == "loss") {
    faults.loss_percent = static_cast<std::uint8_t>(number_or_fail(fault, value, MAX_PERCENT));
  } else if (name == "duplicate") {
    faults.duplicate_percent = static_cast<std::uint8_t>(number_or_fail(fault, value, MAX_PERCENT));
  } else {
    bad_fault(fault);
  }
}

}  // namespace

// Empty text gives the default Faults. The first bad item throws, so a partly filled result is
// never returned.
Faults parse_faults(std::string_view text) {
  Faults faults;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view fault = text.substr(0, comma);
    // Catches a leading or doubled comma, as in ",no-interrupt".
    if (fault.empty()) bad_fault(fault);
    parse_one(fault, faults);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    // A trailing comma leaves nothing after it, and the loop would simply end and accept the list
    // without this check.
    if (text.empty()) bad_fault(text);
  }
  return faults;
}

BoardSettings BoardSettings::from_environment(std::uint8_t default_station,
                                              std::optional<std::uint8_t> station) {
  BoardSettings settings;
  settings.station = default_station;
  // The argument goes before LANBOARD_STATION, which is then not read at all, and both go before
  // the default.
  if (station) {
    settings.station = *station;
  } else if (const std::optional<std::uint32_t> named = host::number_setting(
                 "LANBOARD_STATION", 0, LAN_STATION_COUNT - 1, "a station number 0-63")) {
    settings.station = static_cast<std::uint8_t>(*named);
  }
  constexpr std::uint32_t LOWEST_BASE = 1024;
  // With 64 stations this is 65535 - 63 = 65472, so that a run of 64 ports from the base still
  // fits in 16 bits.
  constexpr std::uint32_t HIGHEST_BASE = 65535 - (LAN_STATION_COUNT - 1);
  if (const std::optional<std::uint32_t> base = host::number_setting(
          "LANBOARD_PORT_BASE", LOWEST_BASE, HIGHEST_BASE, "a UDP port 1024-65472 for station 0")) {
    settings.port_base = static_cast<std::uint16_t>(*base);
  }
  if (const std::optional<std::string> text = host::environment_value("LANBOARD_FAULTS")) {
    settings.faults = parse_faults(*text);
  }
  settings.network = station_table_from_environment(settings.port_base, settings.station);
  return settings;
}

StationTable station_table_from_environment(std::uint16_t port_base, std::uint8_t own_station) {
  const std::optional<std::string> path =
      host::file_setting("LANBOARD_NETWORK", "the path of a station table file");
  if (!path) return StationTable::loopback(port_base);
  try {
    return StationTable::read_file(*path, port_base, own_station);
  } catch (const TableRefused& refused) {
    throw host::SettingError(std::string("LANBOARD_NETWORK: ") + refused.what());
  }
}

// The port base is not passed on by itself, since the station table was already built from it.
UdpSettings udp_settings(const BoardSettings& board) {
  UdpSettings settings;
  settings.station = board.station;
  settings.network = board.network;
  return settings;
}

// Making the UdpDatagrams binds its socket, so a refusal shows up here, before any layer is built
// on top of it.
std::unique_ptr<UdpDatagrams> bound_datagrams(const UdpSettings& settings,
                                              DatagramObserver* observer) {
  try {
    return std::make_unique<UdpDatagrams>(settings, observer);
  } catch (const BindRefused& refused) {
    const char* variable =
        refused.fault() == BindRefused::Fault::station ? "LANBOARD_STATION" : "LANBOARD_NETWORK";
    throw host::SettingError(std::string(variable) + ": " + refused.what());
  }
}

}  // namespace emuboard
