// The result bytes of the emulated transporter beyond those the board map fixes, and the
// version number it reports. The driver reads RESULT_NOT_LISTENING and RESULT_NO_REPLY from a
// send as "refused, try again" and any other send code with bit 7 set as a failure; it reads
// RESULT_PENDING as "no result yet", so the transporter never writes that.
#pragma once

#include <cstdint>

#include "lanboard/board_map.h"

namespace emuboard {

// The version command's answer: release 2.3 of the transporter's firmware.
inline constexpr std::uint8_t TRANSPORTER_VERSION = 0x23;

// ---- Results of the commands (with RESULT_RECEIVED, RESULT_NOT_LISTENING, RESULT_NO_REPLY,
// RESULT_ECHO_PRESENT and RESULT_WAITING of the map) -------------------------------------------
inline constexpr std::uint8_t RESULT_SENT = 0x00;            // send: the destination took it
inline constexpr std::uint8_t RESULT_ENDED = 0x00;           // end receive: the receive ended
inline constexpr std::uint8_t RESULT_NOTHING_TO_END = 0x01;  // end receive: none was pending
inline constexpr std::uint8_t RESULT_ECHO_ABSENT = 0xC1;     // echo: the station did not answer

// ---- Errors: the command was not carried out -------------------------------------------------
inline constexpr std::uint8_t RESULT_BAD_COMMAND = 0x81;        // unknown command code
inline constexpr std::uint8_t RESULT_BAD_RANGE = 0x83;          // data or result area off memory
inline constexpr std::uint8_t RESULT_TOO_LONG = 0x84;           // more than the data area holds
inline constexpr std::uint8_t RESULT_ALREADY_RECEIVING = 0x85;  // receive: one already pending
inline constexpr std::uint8_t RESULT_BAD_STATION = 0x86;        // send: not a station number
inline constexpr std::uint8_t RESULT_NO_NETWORK = 0x87;         // send: the network could not start

// The driver retries on exactly these two send codes and fails on any other with bit 7 set.
constexpr bool is_send_error(std::uint8_t code) {
  return (code & RESULT_FAILED) != 0 && code != RESULT_NOT_LISTENING && code != RESULT_NO_REPLY;
}
static_assert(RESULT_SENT < RESULT_FAILED && !is_send_error(RESULT_SENT));
static_assert(is_send_error(RESULT_BAD_COMMAND) && is_send_error(RESULT_BAD_RANGE) &&
              is_send_error(RESULT_TOO_LONG) && is_send_error(RESULT_BAD_STATION) &&
              is_send_error(RESULT_NO_NETWORK));
static_assert(RESULT_ECHO_ABSENT != RESULT_ECHO_PRESENT);
static_assert(RESULT_NOTHING_TO_END != RESULT_ENDED);
static_assert(TRANSPORTER_VERSION != RESULT_PENDING);
// Only a waiting receive answers 0xFE, and nothing answers 0xFF.
static_assert(RESULT_BAD_COMMAND < RESULT_WAITING && RESULT_BAD_RANGE < RESULT_WAITING &&
              RESULT_TOO_LONG < RESULT_WAITING && RESULT_ALREADY_RECEIVING < RESULT_WAITING &&
              RESULT_BAD_STATION < RESULT_WAITING && RESULT_NO_NETWORK < RESULT_WAITING &&
              RESULT_ECHO_ABSENT < RESULT_WAITING);

}  // namespace emuboard
