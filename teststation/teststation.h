// The Test Station: the ten-test battery on the board under test.
#pragma once

#include <cstdint>

#include "machine/shared_word.h"

// The main routine: screen, title, the ten tests in order, the closing banner.
void teststation_main();

inline constexpr char TEST_STATION_TITLE[] =
    " Kavrion Transporter Test Program     Test Station      v2.2\n\n\n";

// Board hardware checks (tests 1, 2, 3, 6 and 7).
std::uint16_t test_counters();
void test_memory(std::uint16_t start, std::int16_t count);
std::uint16_t test_interrupt();
void board_interrupt_handler();
std::uint16_t test_wire_modification();

extern machine::SharedWord interrupt_flag;

inline constexpr std::uint16_t COUNTER_TEST_ADDRESS = 0x333;
inline constexpr std::uint16_t MEMORY_STAGE_1_START = 0x0000;
inline constexpr std::uint16_t MEMORY_STAGE_2_START = 0xEFFF;
inline constexpr std::int16_t MEMORY_WORDS = 2048;
inline constexpr std::uint16_t INTERRUPT_HANDLED = 0xFFFF;
inline constexpr std::uint16_t WIRE_MOD_PRESENT = 0xFFFF;
inline constexpr std::uint16_t SYSTEM_PORT_66 = 0x66;

// Transporter and network checks (tests 4, 5's station line, 8, 9 and 10). Test 8 sweeps the
// stations 0 to STATION_SWEEP_END - 1.
inline constexpr std::uint8_t STATION_SWEEP_END = 64;
void test_version_number();
void print_station_number(std::uint8_t station);
void test_echo_sweep();
void test_send_message();
void test_wait_message();
