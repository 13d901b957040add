// The command block as bytes in board memory, its fields where the hardware map's CommandBlock
// (lanboard/board_map.h) puts them; multi-byte fields most significant byte first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "lanboard/board_map.h"

namespace emuboard {

// A command block as handed over: its twelve bytes.
using CommandBlockBytes = std::array<std::uint8_t, sizeof(CommandBlock)>;

inline constexpr std::size_t BLOCK_COMMAND = offsetof(CommandBlock, command);
inline constexpr std::size_t BLOCK_RESULT_ADDRESS = offsetof(CommandBlock, result_address);
inline constexpr std::size_t BLOCK_TARGET = offsetof(CommandBlock, target);
inline constexpr std::size_t BLOCK_DATA_ADDRESS = offsetof(CommandBlock, data_address);
inline constexpr std::size_t BLOCK_DATA_LENGTH = offsetof(CommandBlock, data_length);
inline constexpr std::size_t BLOCK_RESERVED = offsetof(CommandBlock, reserved);
inline constexpr std::size_t BLOCK_DESTINATION = offsetof(CommandBlock, destination);
inline constexpr std::size_t BLOCK_ADDRESS_SIZE = sizeof CommandBlock{}.result_address;
inline constexpr std::size_t BLOCK_LENGTH_SIZE = sizeof CommandBlock{}.data_length;

static_assert(sizeof CommandBlock{}.data_address == BLOCK_ADDRESS_SIZE);
static_assert(BLOCK_ADDRESS_SIZE == 3 && BLOCK_LENGTH_SIZE == 2, "get_be24 and get_be16 read them");

}  // namespace emuboard
