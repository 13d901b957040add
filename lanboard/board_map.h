// The LAN board as the driver sees it: its four ports and their bits, the 4096 bytes of board
// memory and how the transporter's commands use them, the command codes, the result codes the
// driver acts on, and the counts of stations and sockets. Facts only: no code, nothing of the
// machine. The driver is written against these names, and the emulated board is built from them.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Ports --------------------------------------------------------------------------------

inline constexpr std::uint16_t LAN_STATUS_PORT = 0x120;  // read: status; write: address bits 8-15
inline constexpr std::uint16_t LAN_COMMAND_PORT =
    0x122;  // read: memory, no advance; write: command
inline constexpr std::uint16_t LAN_ADDRESS_PORT = 0x124;  // address bits 0-7, both ways
inline constexpr std::uint16_t LAN_DATA_PORT = 0x126;     // memory, the counter advances
inline constexpr std::uint16_t LAN_LAST_PORT = 0x127;     // the board decodes 0x120-0x127

inline constexpr std::uint8_t LAN_STATUS_READY = 0x80;         // the transporter takes a byte
inline constexpr std::uint8_t LAN_STATUS_ADDRESS_BITS = 0x0F;  // address counter bits 8-11

// ---- Board memory -------------------------------------------------------------------------

inline constexpr std::uint16_t BOARD_MEMORY_SIZE = 0x1000;
inline constexpr std::uint16_t BOARD_ADDRESS_MASK = BOARD_MEMORY_SIZE - 1;  // the 12-bit counter

inline constexpr std::uint16_t BOARD_COMMAND_AREA = 0x000;      // every command but end receive
inline constexpr std::uint16_t BOARD_END_COMMAND_AREA = 0x010;  // end receive's command block
inline constexpr std::uint16_t BOARD_RESULT_AREA = 0x080;       // result, then a receive's sender
inline constexpr std::uint16_t BOARD_END_RESULT_AREA = 0x090;   // end receive's result
inline constexpr std::uint16_t BOARD_DATA_AREA = 0x100;         // the message, up to the end
inline constexpr std::uint16_t BOARD_DATA_AREA_SIZE = BOARD_MEMORY_SIZE - BOARD_DATA_AREA;

// A receive's result area: the result byte, the sender's station, the length high and low.
inline constexpr std::uint16_t BOARD_RECEIVE_SENDER = 1;
inline constexpr std::uint16_t BOARD_RECEIVE_LENGTH = 2;
inline constexpr std::uint16_t BOARD_RECEIVE_RESULT_SIZE = 4;

// ---- Command block --------------------------------------------------------------------------

inline constexpr std::uint8_t LAN_CMD_ECHO = 0x02;
inline constexpr std::uint8_t LAN_CMD_VERSION = 0x08;
inline constexpr std::uint8_t LAN_CMD_END_RECEIVE = 0x10;
inline constexpr std::uint8_t LAN_CMD_INITIALISE = 0x20;
inline constexpr std::uint8_t LAN_CMD_SEND = 0x40;
inline constexpr std::uint8_t LAN_CMD_RECEIVE = 0xF0;

inline constexpr std::uint8_t LAN_VERSION_TARGET = 0xF8;  // the version command's target byte

// The transporter's 12-byte command record in board memory, multi-byte fields most significant
// byte first. Addresses are 24 bits wide; board memory lies at the bottom of that space.
struct CommandBlock {
  std::uint8_t command;
  std::uint8_t result_address[3];
  std::uint8_t target;  // the socket, the station of an echo, or LAN_VERSION_TARGET
  std::uint8_t data_address[3];
  std::uint8_t data_length[2];  // a send's message length, a receive's buffer size
  std::uint8_t reserved;
  std::uint8_t destination;  // the station a send goes to
};

// The block's address goes to the command port in three bytes, most significant first.
inline constexpr std::size_t LAN_COMMAND_ADDRESS_BYTES = 3;

// ---- Result codes -----------------------------------------------------------------------------

inline constexpr std::uint8_t RESULT_RECEIVED = 0x00;       // a receive's message has arrived
inline constexpr std::uint8_t RESULT_FAILED = 0x80;         // bit 7: a send was not made
inline constexpr std::uint8_t RESULT_NOT_LISTENING = 0x80;  // send refused: try again
inline constexpr std::uint8_t RESULT_NO_REPLY = 0x82;       // send refused: try again
inline constexpr std::uint8_t RESULT_ECHO_PRESENT = 0xC0;
inline constexpr std::uint8_t RESULT_TIMED_OUT = 0xFD;  // set by the driver's receive
inline constexpr std::uint8_t RESULT_WAITING = 0xFE;    // a receive is set up
inline constexpr std::uint8_t RESULT_GAVE_UP = 0xFE;    // set by the driver's send
inline constexpr std::uint8_t RESULT_PENDING = 0xFF;    // no result yet

// ---- The network ------------------------------------------------------------------------------

inline constexpr std::uint8_t LAN_STATION_COUNT = 64;  // stations 0-63
inline constexpr std::size_t LAN_SOCKET_COUNT = 256;   // a socket is one byte

// ---- What ties the map together ---------------------------------------------------------------

static_assert(sizeof(CommandBlock) == 12, "the board takes a 12-byte block");
static_assert(offsetof(CommandBlock, result_address) == 1 && offsetof(CommandBlock, target) == 4 &&
              offsetof(CommandBlock, data_address) == 5 &&
              offsetof(CommandBlock, data_length) == 8 && offsetof(CommandBlock, reserved) == 10 &&
              offsetof(CommandBlock, destination) == 11);
static_assert((BOARD_MEMORY_SIZE & BOARD_ADDRESS_MASK) == 0, "the counter wraps at a power of 2");
static_assert(BOARD_ADDRESS_MASK >> 8 == LAN_STATUS_ADDRESS_BITS,
              "the status port shows every counter bit above the address port's eight");
static_assert((LAN_STATUS_READY & LAN_STATUS_ADDRESS_BITS) == 0);
static_assert(BOARD_COMMAND_AREA + sizeof(CommandBlock) <= BOARD_END_COMMAND_AREA);
static_assert(BOARD_END_COMMAND_AREA + sizeof(CommandBlock) <= BOARD_RESULT_AREA);
static_assert(BOARD_RESULT_AREA + BOARD_RECEIVE_RESULT_SIZE <= BOARD_END_RESULT_AREA,
              "ending a receive leaves the receive's result area alone");
static_assert(BOARD_END_RESULT_AREA < BOARD_DATA_AREA);
static_assert(BOARD_DATA_AREA < BOARD_MEMORY_SIZE && BOARD_DATA_AREA_SIZE == 3840);
static_assert(BOARD_RECEIVE_LENGTH + 2 == BOARD_RECEIVE_RESULT_SIZE);
static_assert(LAN_COMMAND_ADDRESS_BYTES == sizeof CommandBlock{}.result_address,
              "a block's address is handed over as wide as the block holds addresses");
static_assert(RESULT_WAITING != RESULT_PENDING && RESULT_RECEIVED < RESULT_FAILED &&
              (RESULT_NOT_LISTENING & RESULT_FAILED) != 0 &&
              (RESULT_NO_REPLY & RESULT_FAILED) != 0);
