// Byte helpers shared by the image side, the device layer and the flashing
// protocol: little-endian reads and writes, hex text, CRC-16/XMODEM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tonvexa {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Unsigned 24-bit little-endian number at `offset`. The caller guarantees
// offset + 3 <= data.size() (checked by an assertion in debug builds).
std::uint32_t read_u24_le(ByteView data, std::size_t offset);

// Unsigned 32-bit little-endian number at `offset`; offset + 4 <= data.size().
std::uint32_t read_u32_le(ByteView data, std::size_t offset);

// Writes `value` as 4 little-endian bytes at `offset`; offset + 4 <= data.size().
void write_u32_le(std::span<std::uint8_t> data, std::size_t offset, std::uint32_t value);

// Each byte as two lower-case hex digits, separated by one space:
// {0x63, 0x0a} -> "63 0a"; no bytes -> "".
std::string hex_text(ByteView data);

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final
// XOR. crc16_xmodem("123456789") == 0x31C3.
std::uint16_t crc16_xmodem(ByteView data);

// Continues a CRC over more bytes: crc16_xmodem(a ++ b) ==
// crc16_xmodem_update(crc16_xmodem(a), b).
std::uint16_t crc16_xmodem_update(std::uint16_t crc, ByteView data);

}  // namespace tonvexa
