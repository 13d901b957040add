// Multi-byte fields most significant byte first (network byte order), as the board's command
// blocks, the network's frames and the captured packets carry them. The caller guarantees that
// the field lies inside the bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace emuboard {

// The `size`-byte field at `offset`, `size` at most 8.
constexpr std::uint64_t get_big_endian(std::span<const std::uint8_t> bytes, std::size_t offset,
                                       std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = value << 8 | bytes[offset + i];
  return value;
}

// Writes the low `size` bytes of `value` as the field at `offset`.
constexpr void put_big_endian(std::span<std::uint8_t> bytes, std::size_t offset, std::size_t size,
                              std::uint64_t value) {
  for (std::size_t i = size; i-- > 0; value >>= 8) {
    bytes[offset + i] = static_cast<std::uint8_t>(value);
  }
}

constexpr std::uint16_t get_be16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(get_big_endian(bytes, offset, 2));
}
constexpr std::uint32_t get_be24(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(get_big_endian(bytes, offset, 3));
}
constexpr std::uint32_t get_be32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(get_big_endian(bytes, offset, 4));
}
constexpr std::uint64_t get_be64(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return get_big_endian(bytes, offset, 8);
}
// The low 16 bits of `value`.
constexpr void put_be16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint64_t value) {
  put_big_endian(bytes, offset, 2, value);
}
constexpr void put_be32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
  put_big_endian(bytes, offset, 4, value);
}
constexpr void put_be64(std::span<std::uint8_t> bytes, std::size_t offset, std::uint64_t value) {
  put_big_endian(bytes, offset, 8, value);
}

static_assert(get_be32(std::array<std::uint8_t, 4>{0x4C, 0x41, 0x4E, 0x42}, 0) == 0x4C414E42);

}  // namespace emuboard
