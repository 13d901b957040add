// The LAN board driver: the only code that touches the board. Port and memory access, the
// transporter's command block and how a command is run, the tick counter that bounds the
// driver's waits, and the transporter operations. Each program supplies the settings below.
// The board's ports, memory layout, command and result codes are in board_map.h.
#pragma once

#include <cstdint>

#include "lanboard/board_map.h"
#include "machine/shared_word.h"

// ---- Shared by both programs -------------------------------------------------------------

inline constexpr std::uint8_t MESSAGE_SOCKET = 0xA0;  // every message travels on it
inline constexpr std::uint16_t MESSAGE_SIZE = 256;    // each program's message buffer
static_assert(MESSAGE_SIZE <= BOARD_DATA_AREA_SIZE, "a message fits the board's data area");

inline constexpr char ESC_CLEAR_SCREEN[] =
    "\x1b"
    "E";
inline constexpr char ESC_REVERSE_ON[] =
    "\x1b"
    "p";
inline constexpr char ESC_REVERSE_OFF[] =
    "\x1b"
    "q";

// ---- Board ports and memory (their map is in board_map.h) --------------------------------

std::uint8_t port_in(std::uint16_t port);
void port_out(std::uint16_t port, std::uint16_t value);  // its low 8 bits are written
void board_set_address(std::uint16_t address);
void board_read(std::uint8_t* buffer, std::uint16_t count);
void board_write(const std::uint8_t* buffer, std::uint16_t count);

// ---- Command block and command execution -------------------------------------------------

// How long run_command waits for the transporter to take a byte, and for its result.
inline constexpr std::uint32_t RUN_COMMAND_DEADLINE_SECONDS = 3;

extern CommandBlock command_block;
extern std::uint8_t last_result;

// Places command_block at block_address, hands its address to the transporter and returns the
// result byte found at result_address, with the address counter left there. RESULT_PENDING
// when the transporter did not take the address or did not answer within the deadline.
std::uint8_t run_command(std::uint16_t block_address, std::uint16_t result_address);

// ---- Tick counter and timing -------------------------------------------------------------

inline constexpr std::uint8_t TICK_CHAIN_INTERRUPT = 0x4B;
inline constexpr std::uint16_t TICKS_PER_DELAY_UNIT = 50;

extern machine::SharedWord tick_counter;

void hook_tick_interrupt();
void tick_handler();
void delay(std::uint16_t units);  // only the low 8 bits count

// ---- Transporter operations --------------------------------------------------------------

inline constexpr std::uint8_t BOARD_CHECK_PATTERN[4] = {0x00, 0xFF, 0x55, 0xAA};
inline constexpr std::uint8_t LAN_FAILED = 0xFF;  // lan_initialise, lan_receive: failure

extern std::uint8_t station_number;
extern std::uint16_t received_length;

std::uint8_t lan_initialise();
std::uint8_t lan_station();
std::uint8_t lan_echo(std::uint8_t station);
std::uint8_t lan_send(std::uint8_t socket, std::uint8_t station, std::uint16_t length,
                      const std::uint8_t* buffer);
std::uint8_t lan_receive(std::uint8_t socket, std::uint16_t size, std::uint8_t* buffer);
std::uint8_t lan_end_receive(std::uint8_t socket);

// ---- Supplied by each program ------------------------------------------------------------

extern const std::uint8_t TICK_INTERRUPT;  // the timer interrupt the driver takes over
extern std::uint16_t receive_timeout;      // ticks lan_receive waits for a message
extern std::int16_t send_attempts;         // most send commands of one lan_send
extern std::uint16_t retry_delay;          // delay units after each refused send
