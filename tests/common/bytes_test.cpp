#include "common/bytes.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace tonvexa {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Crc16Xmodem, CheckValueAndEmptyInput) {
    EXPECT_EQ(crc16_xmodem(bytes_of("123456789")), 0x31C3);
    EXPECT_EQ(crc16_xmodem({}), 0x0000);
}

TEST(Crc16Xmodem, UpdateContinuesAcrossSplits) {
    Bytes all = bytes_of("123456789");
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
        ByteView v(all);
        EXPECT_EQ(crc16_xmodem_update(crc16_xmodem(v.first(cut)), v.subspan(cut)), 0x31C3) << cut;
    }
}

TEST(HexText, Forms) {
    struct Case { Bytes in; std::string_view out; };
    const Case cases[] = {
        {{}, ""},
        {{0x00}, "00"},
        {{0x63, 0x0a, 0xff}, "63 0a ff"},
        {{0xAB, 0xCD}, "ab cd"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_text(c.in), c.out);
}

TEST(ReadLittleEndian, AtOffsets) {
    const Bytes b{0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(read_u24_le(b, 0), 0x332211u);
    EXPECT_EQ(read_u24_le(b, 2), 0x554433u);
    EXPECT_EQ(read_u32_le(b, 0), 0x44332211u);
    EXPECT_EQ(read_u32_le(b, 1), 0x55443322u);
    const Bytes high{0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(read_u32_le(high, 0), 0xffffffffu);
}

TEST(WriteLittleEndian, TouchesOnlyItsFourBytes) {
    Bytes b(6, 0xAA);
    write_u32_le(b, 1, 0x44332211u);
    EXPECT_EQ(b, (Bytes{0xAA, 0x11, 0x22, 0x33, 0x44, 0xAA}));
    EXPECT_EQ(read_u32_le(b, 1), 0x44332211u);
    write_u32_le(b, 2, 0xffffffffu);
    EXPECT_EQ(b, (Bytes{0xAA, 0x11, 0xff, 0xff, 0xff, 0xff}));
}

}  // namespace
}  // namespace tonvexa
