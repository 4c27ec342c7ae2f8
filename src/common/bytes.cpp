#include "common/bytes.hpp"

#include <array>
#include <cassert>

namespace tonvexa {

std::uint32_t read_u24_le(ByteView data, std::size_t offset) {
    assert(offset + 3 <= data.size());
    return static_cast<std::uint32_t>(data[offset]) |
           (static_cast<std::uint32_t>(data[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(data[offset + 2]) << 16);
}

std::uint32_t read_u32_le(ByteView data, std::size_t offset) {
    assert(offset + 4 <= data.size());
    return read_u24_le(data, offset) | (static_cast<std::uint32_t>(data[offset + 3]) << 24);
}

void write_u32_le(std::span<std::uint8_t> data, std::size_t offset, std::uint32_t value) {
    assert(offset + 4 <= data.size());
    for (std::size_t i = 0; i < 4; ++i) data[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::string hex_text(ByteView data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    if (data.empty()) return out;
    out.resize(data.size() * 3 - 1);
    std::size_t pos = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i != 0) out[pos++] = ' ';
        out[pos++] = digits[data[i] >> 4];
        out[pos++] = digits[data[i] & 0x0f];
    }
    return out;
}

namespace {

constexpr std::array<std::uint16_t, 256> make_crc_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr auto crc_table = make_crc_table();

}  // namespace

std::uint16_t crc16_xmodem_update(std::uint16_t crc, ByteView data) {
    for (std::uint8_t byte : data) {
        crc = static_cast<std::uint16_t>((crc << 8) ^ crc_table[((crc >> 8) ^ byte) & 0xff]);
    }
    return crc;
}

std::uint16_t crc16_xmodem(ByteView data) { return crc16_xmodem_update(0, data); }

}  // namespace tonvexa
