// Every result byte the emulated transporter writes, and the version number it reports. The
// driver reads 0x80 and 0x82 from a send as "refused, try again" and any other send code with
// bit 7 set as a failure; it reads 0xFF as "no result yet", so the transporter never writes it.
#pragma once

#include <cstdint>

namespace emuboard {

// The version command's answer: release 2.3 of the transporter's firmware.
inline constexpr std::uint8_t TRANSPORTER_VERSION = 0x23;

// ---- Results of the commands ---------------------------------------------------------------
inline constexpr std::uint8_t RESULT_SENT = 0x00;            // send: the destination took it
inline constexpr std::uint8_t RESULT_RECEIVED = 0x00;        // receive: a message has arrived
inline constexpr std::uint8_t RESULT_ENDED = 0x00;           // end receive: the receive ended
inline constexpr std::uint8_t RESULT_NOTHING_TO_END = 0x01;  // end receive: none was pending
inline constexpr std::uint8_t RESULT_NOT_LISTENING = 0x80;   // send: no receive there; retry
inline constexpr std::uint8_t RESULT_NO_REPLY = 0x82;        // send: nothing answered; retry
inline constexpr std::uint8_t RESULT_ECHO_PRESENT = 0xC0;    // echo: the station answered
inline constexpr std::uint8_t RESULT_ECHO_ABSENT = 0xC1;     // echo: the station did not answer
inline constexpr std::uint8_t RESULT_WAITING = 0xFE;         // receive: set up, nothing yet

// ---- Errors: the command was not carried out -------------------------------------------------
inline constexpr std::uint8_t RESULT_BAD_COMMAND = 0x81;        // unknown command code
inline constexpr std::uint8_t RESULT_BAD_RANGE = 0x83;          // data or result area off memory
inline constexpr std::uint8_t RESULT_TOO_LONG = 0x84;           // more than the data area holds
inline constexpr std::uint8_t RESULT_ALREADY_RECEIVING = 0x85;  // receive: one already pending
inline constexpr std::uint8_t RESULT_BAD_STATION = 0x86;        // send: not a station number

// Never written: what the driver primes the result byte with.
inline constexpr std::uint8_t RESULT_PENDING = 0xFF;

// The driver retries on exactly these two send codes and fails on any other with bit 7 set.
constexpr bool is_send_error(std::uint8_t code) {
  return (code & 0x80) != 0 && code != RESULT_NOT_LISTENING && code != RESULT_NO_REPLY;
}
static_assert(is_send_error(RESULT_BAD_COMMAND) && is_send_error(RESULT_BAD_RANGE) &&
              is_send_error(RESULT_TOO_LONG) && is_send_error(RESULT_BAD_STATION));
static_assert(RESULT_ECHO_ABSENT != RESULT_ECHO_PRESENT);
static_assert(RESULT_NOTHING_TO_END != RESULT_ENDED);
static_assert(TRANSPORTER_VERSION != RESULT_PENDING);
// Only a waiting receive answers 0xFE, and nothing answers 0xFF.
static_assert(RESULT_WAITING == RESULT_PENDING - 1);
static_assert(RESULT_BAD_COMMAND < RESULT_WAITING && RESULT_BAD_RANGE < RESULT_WAITING &&
              RESULT_TOO_LONG < RESULT_WAITING && RESULT_ALREADY_RECEIVING < RESULT_WAITING &&
              RESULT_BAD_STATION < RESULT_WAITING && RESULT_ECHO_ABSENT < RESULT_WAITING);

}  // namespace emuboard
