#include <string>

#include <gtest/gtest.h>

#include "mva/image_builder.hpp"
#include "mva/mini_mva.hpp"
#include "mva_test_util.hpp"

namespace tonvexa {
namespace {

using test::CodePayload;
using test::MvaImage;

// An image whose Code block starts at 0x40 (two blocks ahead of it) and whose
// payload carries a recognisable pattern, so every copied byte can be traced.
struct Fixture {
    Bytes file;
    MvaInfo info;
};

Fixture code_at_0x40(std::uint32_t flashboot_size) {
    Fixture f;
    // 5-byte header + (5 + 20) + (5 + 29) = 0x40.
    f.file = MvaImage()
                 .version(Bytes(20, 0x11))
                 .raw_block(3, Bytes(29, 0x22))
                 .code(0x00200000, CodePayload(0x10000 + 64).pattern(0, 0x10040).flashboot_size(flashboot_size))
                 .konst(0x8000, Bytes(10, 0x33))
                 .build();
    f.info = parse_or_die(f.file);
    return f;
}

TEST(MiniMva, CutOfCodeAt0x40) {
    const Fixture f = code_at_0x40(0x1000);
    ASSERT_EQ(f.info.blocks[2].file_offset, 0x40u);
    auto mini = build_flashboot_mini_mva(f.info, f.file);
    ASSERT_TRUE(mini.has_value()) << mini.error();
    const Bytes& b = mini->bytes;
    ASSERT_EQ(b.size(), 0x104Du);
    EXPECT_EQ(mini->hdr_len, 0x49u);
    EXPECT_EQ(mini->raw_len, 0x1000u);
    EXPECT_TRUE(mini->verified);
    EXPECT_EQ(b.size(), mini->hdr_len + mini->raw_len + 4);

    EXPECT_EQ(b[4], 3);
    EXPECT_EQ(Bytes(b.begin() + 0x41, b.begin() + 0x45), (Bytes{0x04, 0x10, 0x00, 0x00}));
    EXPECT_EQ(b[b.size() - 2], 0);
    EXPECT_EQ(b[b.size() - 1], 0);

    // The CRC covers the first c bytes after every change.
    const std::size_t c = 0x1049;
    const std::uint16_t crc = crc16_xmodem(ByteView(b).first(c));
    EXPECT_EQ(mini->crc, crc);
    EXPECT_EQ(b[c], crc & 0xFF);
    EXPECT_EQ(b[c + 1], crc >> 8);

    // Every other byte is the file's own, but for the two replacements.
    const std::size_t p = 0x49;
    for (std::size_t i = 0; i < c; ++i) {
        if (i == 4 || (i >= 0x41 && i < 0x45)) continue;
        std::uint8_t want = f.file[i];
        if (i >= p + 0xCC && i < p + 0xD0) want = f.file[i - 0xCC + 0xBC];
        if (i >= p + 0xD0 && i < p + 0xD4) want = f.file[i - 0xD0 + 0xA4];
        ASSERT_EQ(b[i], want) << "byte 0x" << std::hex << i;
    }
}

TEST(MiniMva, ParsesAsAnImageOfItsOwn) {
    const Fixture f = code_at_0x40(0x1000);
    auto mini = build_flashboot_mini_mva(f.info, f.file);
    ASSERT_TRUE(mini.has_value());
    const MvaInfo m = parse_or_die(mini->bytes);
    EXPECT_TRUE(m.crc_ok);
    EXPECT_EQ(m.bytes_after_last_block, 0);
    ASSERT_EQ(m.blocks.size(), 3u);
    EXPECT_EQ(m.blocks[2].id, 2);
    EXPECT_EQ(m.blocks[2].flash_addr, 0x00200000u);
    EXPECT_EQ(m.blocks[2].payload_len, 0x1000u);
}

TEST(MiniMva, ReplacementsBySize) {
    struct Case {
        std::uint32_t size;
        bool crc_copied, d0_copied;
    };
    const Case cases[] = {
        {200, false, false}, {207, false, false}, {208, true, false},
        {210, true, false},  {211, true, false},  {212, true, true},
    };
    for (const Case& c : cases) {
        const Fixture f = code_at_0x40(c.size);
        auto mini = build_flashboot_mini_mva(f.info, f.file);
        ASSERT_TRUE(mini.has_value()) << c.size;
        const std::size_t p = 0x49;
        const Bytes& b = mini->bytes;
        ASSERT_EQ(b.size(), p + c.size + 4);
        for (std::size_t k = 0; k < 4; ++k) {
            if (p + 0xCC + k < p + c.size) {
                EXPECT_EQ(b[p + 0xCC + k], f.file[p + (c.crc_copied ? 0xBC : 0xCC) + k]) << c.size << " " << k;
            }
            if (p + 0xD0 + k < p + c.size) {
                EXPECT_EQ(b[p + 0xD0 + k], f.file[p + (c.d0_copied ? 0xA4 : 0xD0) + k]) << c.size << " " << k;
            }
        }
        EXPECT_TRUE(parse_or_die(b).crc_ok) << c.size;
    }
}

TEST(MiniMva, CodeBlockFirstStillGetsThreeBlocks) {
    const Bytes file = MvaImage().code(0, CodePayload(300).flashboot_size(0x40)).build();
    const MvaInfo info = parse_or_die(file);
    auto mini = build_flashboot_mini_mva(info, file);
    ASSERT_TRUE(mini.has_value());
    EXPECT_EQ(mini->bytes[4], 3);
    EXPECT_EQ(mini->hdr_len, 14u);
    EXPECT_EQ(mini->bytes.size(), 14u + 0x40 + 4);
}

TEST(MiniMva, FlashBootDataEndingExactlyAtTheFileEnd) {
    // With a Code block holding 300 payload bytes and the 4-byte trailer,
    // the file is 5 + 9 + 300 + 4 bytes; the cut may take all of it.
    const Bytes file = MvaImage().code(0, CodePayload(300).flashboot_size(304)).build();
    ASSERT_EQ(file.size(), 318u);
    const MvaInfo info = parse_or_die(file);
    auto mini = build_flashboot_mini_mva(info, file);
    ASSERT_TRUE(mini.has_value()) << mini.error();
    EXPECT_EQ(mini->bytes.size(), 322u);

    const Bytes longer = MvaImage().code(0, CodePayload(300).flashboot_size(305)).build();
    auto refused = build_flashboot_mini_mva(parse_or_die(longer), longer);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "FlashBoot data out of bounds: need 319 but MVA is 318 bytes");
}

TEST(MiniMva, Failures) {
    const Bytes big = MvaImage()
                          .code(0x1000, CodePayload(0x10000 + 200000).flashboot_size(0xFFFFFF))
                          .build();
    const Bytes no_code = MvaImage().konst(0, Bytes(300)).build();
    const Bytes short_code = MvaImage().code(0, CodePayload(255)).build();
    const Bytes ok = MvaImage().code(0, CodePayload(300).flashboot_size(0x20)).build();

    // MvaInfo values that do not belong to the bytes given.
    MvaInfo tiny = parse_or_die(ok);
    tiny.blocks[0].payload_file_offset = 0;
    tiny.code_meta->flashboot_size = 4;
    MvaInfo header_out = parse_or_die(ok);
    header_out.blocks[0].file_offset = 0x30;
    MvaInfo offset_past_end = parse_or_die(ok);
    offset_past_end.blocks[0].payload_file_offset = 1000;
    MvaInfo meta_without_code = parse_or_die(ok);
    meta_without_code.blocks[0].id = 4;

    struct Case {
        const char* what;
        MvaInfo info;
        const Bytes& file;
        std::string error;
    };
    const Case cases[] = {
        {"flashboot_size 0xFFFFFF", parse_or_die(big), big,
         "FlashBoot data out of bounds: need " + std::to_string(14 + 0xFFFFFF) + " but MVA is " +
             std::to_string(big.size()) + " bytes"},
        {"no Code block", parse_or_die(no_code), no_code, "Missing code metadata for FlashBoot"},
        {"Code payload of 255 bytes", parse_or_die(short_code), short_code, "Missing code metadata for FlashBoot"},
        {"metadata but no Code block", meta_without_code, ok, "Missing code metadata for FlashBoot"},
        {"cut shorter than the file header", tiny, ok, "mini-MVA < 5 byte"},
        {"Code header outside the cut", header_out, ok, "header block Code nằm ngoài mini-MVA"},
        {"payload offset past the file", offset_past_end, ok,
         "FlashBoot data out of bounds: need 1032 but MVA is " + std::to_string(ok.size()) + " bytes"},
    };
    for (const Case& c : cases) {
        auto r = build_flashboot_mini_mva(c.info, c.file);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
}

}  // namespace
}  // namespace tonvexa
