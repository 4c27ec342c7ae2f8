#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mva/image_builder.hpp"
#include "mva/mva.hpp"
#include "mva_test_util.hpp"

namespace tonvexa {
namespace {

using test::CodePayload;
using test::MvaImage;

// ---- Framing ---------------------------------------------------------------

TEST(ParseMvaFraming, FailuresAndTheirTexts) {
    struct Case {
        const char* what;
        Bytes file;
        std::string error;
    };
    const Bytes one_block_tail{0x01, 0x00, 0x00, 0x00, 0x00};  // type 1, L = 0
    auto with_header = [](std::uint8_t count, Bytes rest) {
        // Sized up front: growing a 5-byte vector here trips a false
        // -Warray-bounds of g++ 12 at -O2.
        Bytes b(5 + rest.size());
        b[0] = 'M';
        b[1] = 'V';
        b[2] = 0xB2;
        b[3] = 0x16;
        b[4] = count;
        std::copy(rest.begin(), rest.end(), b.begin() + 5);
        return b;
    };
    const Case cases[] = {
        {"empty", {}, "File too small: 0 bytes"},
        {"eight bytes, even with a good header", with_header(1, {0, 0, 0}), "File too small: 8 bytes"},
        {"size is checked before the magic", Bytes(8, 0xFF), "File too small: 8 bytes"},
        {"wrong second letter", {'M', 'W', 0, 0, 1, 0, 0, 0, 0, 0}, "Invalid MVA magic: 4D 57"},
        {"lower-case magic", {'m', 'v', 0, 0, 1, 0, 0, 0, 0, 0}, "Invalid MVA magic: 6D 76"},
        {"magic is checked before the count", {0x00, 0xAB, 0, 0, 0, 0, 0, 0, 0}, "Invalid MVA magic: 00 AB"},
        {"block count 0", with_header(0, one_block_tail), "Invalid block_count: 0"},
        {"block count 17", with_header(17, one_block_tail), "Invalid block_count: 17"},
        {"block count 255", with_header(255, one_block_tail), "Invalid block_count: 255"},
        {"nine bytes, first header cut", with_header(1, {2, 0, 0, 0}),
         "Unexpected EOF at block header offset 0x5"},
        {"second header cut", with_header(2, {1, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD}),
         "Unexpected EOF at block header offset 0xa"},
        {"Const data past the end", with_header(1, {4, 0x20, 0, 0, 0, 1, 2, 3, 4, 5, 6}),
         "Block 0x04 at 0x5: data_end 0x2a exceeds file size 0x10"},
        {"length field of 2^32 - 1 does not wrap",
         with_header(1, {0xAB, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}),
         "Block 0xab at 0x5: data_end 0x100000009 exceeds file size 0xe"},
        {"second block's data one byte past the end",
         with_header(2, {1, 0, 0, 0, 0, 5, 5, 0, 0, 0, 1, 2, 3, 4}),
         "Block 0x05 at 0xa: data_end 0x14 exceeds file size 0x13"},
    };
    for (const Case& c : cases) {
        auto r = parse_mva(c.file);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
}

TEST(ParseMvaFraming, AcceptedEdges) {
    struct Case {
        const char* what;
        Bytes file;
        std::int64_t bytes_after_last_block;
    };
    Bytes sixteen;
    {
        MvaImage img;
        for (int i = 0; i < 16; ++i) img.raw_block(1, Bytes{static_cast<std::uint8_t>(i)});
        sixteen = img.build();
    }
    // Header of a Code block with L = 0 ending exactly at N.
    const Bytes header_at_end{'M', 'V', 0x14, 0x00, 1, 2, 0, 0, 0, 0};
    // Last block's data reaching N: the trailer lies inside it.
    const Bytes data_to_end = MvaImage().raw_block(7, Bytes(12, 0x33)).build_without_trailer();
    const Case cases[] = {
        {"sixteen blocks", sixteen, 0},
        {"block header ends exactly at N", header_at_end, -4},
        {"block data ends exactly at N", data_to_end, -4},
        {"blocks end at the trailer", MvaImage().konst(0, Bytes(3)).build(), 0},
        {"ten bytes between blocks and trailer", MvaImage().konst(0, Bytes(3)).gap(10).build(), 10},
    };
    for (const Case& c : cases) {
        auto r = parse_mva(c.file);
        ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
        EXPECT_EQ(r->bytes_after_last_block, c.bytes_after_last_block) << c.what;
        EXPECT_EQ(r->block_count, r->blocks.size()) << c.what;
        EXPECT_EQ(r->total_size, c.file.size()) << c.what;
    }
}

TEST(ParseMvaFraming, CrcIsAVerdictNotAFailure) {
    const Bytes good = MvaImage().konst(0x1000, Bytes(40, 0x5A)).build();
    const Bytes bad = MvaImage().konst(0x1000, Bytes(40, 0x5A)).stored_crc(0x1234).build();
    const std::uint16_t expected = crc16_xmodem(ByteView(good).first(good.size() - 4));

    MvaInfo g = parse_or_die(good);
    EXPECT_TRUE(g.crc_ok);
    EXPECT_EQ(g.crc_computed, expected);
    EXPECT_EQ(g.crc_stored, expected);

    MvaInfo b = parse_or_die(bad);
    EXPECT_FALSE(b.crc_ok);
    EXPECT_EQ(b.crc_computed, expected);
    EXPECT_EQ(b.crc_stored, 0x1234);

    // The last two bytes are not part of the check.
    Bytes tail_changed = good;
    tail_changed.back() = 0x77;
    EXPECT_TRUE(parse_or_die(tail_changed).crc_ok);
}

// ---- Blocks ----------------------------------------------------------------

TEST(ParseMvaBlocks, FieldsByType) {
    struct Case {
        std::uint8_t id;
        Bytes data;
        const char* name;
        bool has_flash_addr;
        std::uint32_t flash_addr;
        std::uint64_t payload_delta;  // payload_file_offset - file_offset
        std::uint64_t payload_len;
    };
    const Case cases[] = {
        {1, {1, 2, 3, 4, 5, 6}, "Version", false, 0, 5, 6},
        {2, {0x78, 0x56, 0x34, 0x12, 9}, "Code+FlashBoot", true, 0x12345678, 9, 1},
        {3, {1, 2, 3, 4, 5, 6}, "FlashBoot-HDR", false, 0, 5, 6},
        {4, {0xAA, 0xBB}, "Const", true, 0, 5, 2},
        {4, {}, "Const", true, 0, 5, 0},
        {5, {0x00, 0x00, 0x20, 0x00}, "Config", true, 0x200000, 9, 0},
        {7, {1, 2, 3, 4, 5}, "Unknown", false, 0, 5, 5},
        {0, {}, "Unknown", false, 0, 5, 0},
        {0xFF, {9, 9, 9, 9}, "Unknown", false, 0, 5, 4},
    };
    for (const Case& c : cases) {
        // A one-byte Version block first, so the block under test sits at offset 11.
        const MvaInfo info = parse_or_die(MvaImage().version(Bytes{0xEE}).raw_block(c.id, c.data).build());
        ASSERT_EQ(info.blocks.size(), 2u);
        const MvaBlock& b = info.blocks[1];
        SCOPED_TRACE(testing::Message() << "type " << int(c.id) << " L " << c.data.size());
        EXPECT_EQ(b.id, c.id);
        EXPECT_EQ(b.name, c.name);
        EXPECT_EQ(b.file_offset, 11u);
        EXPECT_EQ(b.len_in_file, c.data.size());
        EXPECT_EQ(b.has_flash_addr, c.has_flash_addr);
        EXPECT_EQ(b.flash_addr, c.flash_addr);
        EXPECT_EQ(b.payload_file_offset, 11 + c.payload_delta);
        EXPECT_EQ(b.payload_len, c.payload_len);
    }
}

TEST(ParseMvaChip, Table) {
    struct Case {
        std::uint8_t type, variant;
        std::uint16_t key;
        const char* name;
    };
    const Case cases[] = {
        {0x14, 0x00, 0x1400, "P20"},      {0x1A, 0x00, 0x1A00, "P40"},
        {0x55, 0x00, 0x5500, "U1X"},      {0xB1, 0x00, 0xB100, "BP10_8M"},
        {0xB2, 0x00, 0xB200, "BP10_16M"}, {0xB2, 0x16, 45590, "MT166"},
        {0xB2, 0xA8, 0xB2A8, "AP1048P2"}, {0xB2, 0x01, 0xB201, "?"},
        {0x14, 0x01, 0x1401, "?"},        {0x00, 0x00, 0x0000, "?"},
    };
    for (const Case& c : cases) {
        const MvaInfo info = parse_or_die(MvaImage().chip(c.type, c.variant).version(Bytes{1}).build());
        EXPECT_EQ(info.chip_type, c.type);
        EXPECT_EQ(info.chip_variant, c.variant);
        EXPECT_EQ(info.chip_key, c.key);
        EXPECT_EQ(info.chip_name, c.name) << std::hex << c.key;
    }
}

// ---- Code metadata -----------------------------------------------------------

TEST(ParseMvaCodeMeta, PresentFromTwoHundredFiftySixBytes) {
    const Bytes konst(8, 1);
    const MvaInfo short_code =
        parse_or_die(MvaImage().code(0, CodePayload(255)).konst(0x8000, konst).config(0x9000, konst).build());
    EXPECT_FALSE(short_code.code_meta.has_value());
    EXPECT_TRUE(short_code.flash_map.empty());

    const MvaInfo no_code = parse_or_die(MvaImage().konst(0x8000, konst).build());
    EXPECT_FALSE(no_code.code_meta.has_value());
    EXPECT_TRUE(no_code.flash_map.empty());

    const MvaInfo enough = parse_or_die(MvaImage().code(0, CodePayload(256)).build());
    ASSERT_TRUE(enough.code_meta.has_value());
    EXPECT_EQ(enough.code_meta->code_size, 0u);
    EXPECT_EQ(enough.flash_map.size(), 2u);
}

TEST(ParseMvaCodeMeta, SecondHeaderBounds) {
    struct Case {
        std::size_t payload_len;
        std::uint32_t hdr2_b8;
        bool hdr2_magic_ok;
        std::uint32_t hdr2_cc;
        std::optional<std::uint8_t> dual_bank_marker;
    };
    const Case cases[] = {
        {256, 0, false, 0, std::nullopt},
        {0x10000, 0, false, 0, std::nullopt},
        {0x100BC, 0, false, 0, std::nullopt},  // hdr2_b8's bytes fit, yet it is not read
        {0x100BD, 0x11223344, false, 0, std::nullopt},
        {0x100C3, 0x11223344, false, 0, std::nullopt},
        {0x100C4, 0x11223344, true, 0, std::nullopt},
        {0x100CF, 0x11223344, true, 0, std::nullopt},
        {0x100D0, 0x11223344, true, 0x55667788, std::nullopt},
        {0x100D4, 0x11223344, true, 0x55667788, std::nullopt},
        {0x100D5, 0x11223344, true, 0x55667788, std::uint8_t{0x46}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "payload 0x" << std::hex << c.payload_len);
        // The builder writes each field only as far as the payload reaches.
        const CodePayload payload =
            CodePayload(c.payload_len).hdr2_b8(0x11223344).hdr2_cc(0x55667788).dual_bank_marker(0x46);
        const MvaInfo info = parse_or_die(MvaImage().code(0, payload).build());
        ASSERT_TRUE(info.code_meta.has_value());
        const CodeMeta& m = *info.code_meta;
        EXPECT_EQ(m.hdr2_b8, c.hdr2_b8);
        EXPECT_EQ(m.hdr2_magic_ok, c.hdr2_magic_ok);
        EXPECT_EQ(m.hdr2_cc, c.hdr2_cc);
        EXPECT_EQ(m.dual_bank_marker, c.dual_bank_marker);
    }
    // hdr2_b8 is read right from 0x100B8 when 0x100BD bytes are there: the
    // byte after it does not enter.
    const MvaInfo exact = parse_or_die(
        MvaImage().code(0, CodePayload(0x100BD).put(0x100B8, Bytes{1, 2, 3, 4, 5})).build());
    EXPECT_EQ(exact.code_meta->hdr2_b8, 0x04030201u);
}

TEST(ParseMvaCodeMeta, FirstHeaderValues) {
    const CodePayload payload = CodePayload(0x10000 + 0x1234)
                                    .put(0xE0, Bytes{0x10, 0x20, 0x30, 0x60})
                                    .fast_code_crc(0xA1B2C3)
                                    .put(0xBF, Bytes{0xEE})  // byte after the 24-bit CRC: not read
                                    .all_code_crc(0x0D0E0F)
                                    .const_addr(0x00080000)
                                    .config_addr(0x000F0000)
                                    .encrypt_flag(0x55);
    const MvaInfo info = parse_or_die(
        MvaImage().code(0x00200000, payload).konst(0x00080000, Bytes(4)).build());
    ASSERT_TRUE(info.code_meta.has_value());
    const CodeMeta& m = *info.code_meta;
    EXPECT_EQ(m.flashboot_size, 0x302010u);
    EXPECT_EQ(m.flashboot_size_checksum, 0x60);
    EXPECT_TRUE(m.flashboot_size_checksum_ok);
    EXPECT_EQ(m.flashboot_aligned, 0x10000u);
    EXPECT_EQ(m.code_size, 0x1234u);
    EXPECT_EQ(m.code_flash_addr, 0x00210000u);
    EXPECT_EQ(m.fast_code_crc, 0xA1B2C3u);
    EXPECT_EQ(m.all_code_crc, 0x0D0E0Fu);
    EXPECT_EQ(m.const_addr_in_code, 0x00080000u);
    EXPECT_EQ(m.config_addr_in_code, 0x000F0000u);
    EXPECT_EQ(m.encrypt_flag, 0x55);
    EXPECT_TRUE(m.encrypted);
    EXPECT_TRUE(m.const_addr_ok);
    EXPECT_TRUE(m.hdr_magic_ok);
}

TEST(ParseMvaCodeMeta, Flags) {
    struct Case {
        const char* what;
        MvaImage image;
        bool checksum_ok, encrypted, const_addr_ok, hdr_magic_ok;
    };
    auto code = [](auto&& adjust) {
        CodePayload p(300);
        p.flashboot_size(0x1000).const_addr(0x8000);
        adjust(p);
        return p;
    };
    const auto none = [](CodePayload&) {};
    const Case cases[] = {
        {"all well", MvaImage().code(0, code(none)).konst(0x8000, Bytes(1)), true, false, true, true},
        {"checksum off by one",
         MvaImage().code(0, code([](CodePayload& p) { p.flashboot_size_checksum(0x11); })).konst(0x8000, Bytes(1)),
         false, false, true, true},
        {"checksum sum wraps modulo 256",
         MvaImage().code(0, code([](CodePayload& p) { p.put(0xE0, Bytes{0xFF, 0xFF, 0x03, 0x01}); })),
         true, false, false, true},
        {"encrypt flag 0x54", MvaImage().code(0, code([](CodePayload& p) { p.encrypt_flag(0x54); })),
         true, false, false, true},
        {"encrypt flag 0x55", MvaImage().code(0, code([](CodePayload& p) { p.encrypt_flag(0x55); })),
         true, true, false, true},
        {"no Const block", MvaImage().code(0, code(none)), true, false, false, true},
        {"first Const disagrees, second agrees",
         MvaImage().code(0, code(none)).konst(0x9000, Bytes(1)).konst(0x8000, Bytes(1)), true, false, false, true},
        {"Const ahead of the Code block agrees",
         MvaImage().konst(0x8000, Bytes(1)).code(0, code(none)), true, false, true, true},
        {"first magic missing",
         MvaImage().code(0, code([](CodePayload& p) { p.hdr_magic(false); })), true, false, false, false},
        {"first magic byte-swapped",
         MvaImage().code(0, code([](CodePayload& p) { p.put(0xC0, Bytes{0xB0, 0xBE, 0xBD, 0xC9}); })),
         true, false, false, false},
    };
    for (const Case& c : cases) {
        const MvaInfo info = parse_or_die(c.image.build());
        ASSERT_TRUE(info.code_meta.has_value()) << c.what;
        EXPECT_EQ(info.code_meta->flashboot_size_checksum_ok, c.checksum_ok) << c.what;
        EXPECT_EQ(info.code_meta->encrypted, c.encrypted) << c.what;
        EXPECT_EQ(info.code_meta->const_addr_ok, c.const_addr_ok) << c.what;
        EXPECT_EQ(info.code_meta->hdr_magic_ok, c.hdr_magic_ok) << c.what;
    }
}

TEST(ParseMvaCodeMeta, MetadataComesFromTheFirstCodeBlock) {
    const MvaInfo info = parse_or_die(MvaImage()
                                          .code(0x1000, CodePayload(300).flashboot_size(0x111))
                                          .code(0x9000, CodePayload(300).flashboot_size(0x222))
                                          .build());
    ASSERT_TRUE(info.code_meta.has_value());
    EXPECT_EQ(info.code_meta->flashboot_size, 0x111u);
    EXPECT_EQ(info.flash_map.front().flash_start, 0x1000u);
}

TEST(ParseMvaCodeMeta, CodeAddressWrapsModuloTwoToThe32) {
    const MvaInfo info = parse_or_die(MvaImage().code(0xFFFF8000, CodePayload(0x10000 + 16)).build());
    EXPECT_EQ(info.code_meta->code_flash_addr, 0x00008000u);
    ASSERT_EQ(info.flash_map.size(), 2u);
    // Sorted unsigned: the wrapped Code region comes first.
    EXPECT_EQ(info.flash_map[0].name, "Code");
    EXPECT_EQ(info.flash_map[0].flash_start, 0x8000u);
    EXPECT_EQ(info.flash_map[1].name, "FlashBoot");
    EXPECT_EQ(info.flash_map[1].flash_end, 0x00008000u);
}

// ---- Flash map ---------------------------------------------------------------

TEST(ParseMvaFlashMap, SortedByStartStableAndComplete) {
    struct Region {
        std::string name;
        std::uint32_t start, end, size;
        bool operator==(const Region&) const = default;
    };
    const MvaInfo info = parse_or_die(MvaImage()
                                          .konst(0x00300000, Bytes(10))     // second Const: listed too
                                          .code(0x00100000, CodePayload(0x10000 + 0x2000))
                                          .config(0x00100000, Bytes(7))     // same start as FlashBoot
                                          .konst(0x00008000, Bytes(0x30))  // below the Code block
                                          .version(Bytes{1, 2})
                                          .config(0x00008000, Bytes(5))    // same start as that Const
                                          .build());
    std::vector<Region> got;
    for (const FlashRegion& r : info.flash_map) got.push_back({r.name, r.flash_start, r.flash_end, r.size});
    const std::vector<Region> want = {
        {"Const", 0x00008000, 0x00008030, 0x30},
        {"Config", 0x00008000, 0x00008005, 5},
        {"FlashBoot", 0x00100000, 0x00110000, 0x10000},
        {"Config", 0x00100000, 0x00100007, 7},
        {"Code", 0x00110000, 0x00112000, 0x2000},
        {"Const", 0x00300000, 0x0030000A, 10},
    };
    EXPECT_EQ(got, want);
}

TEST(ParseMvaFlashMap, ShortCodePayloadGivesEmptyCodeRegion) {
    const MvaInfo info = parse_or_die(MvaImage().code(0x4000, CodePayload(0x8000)).build());
    ASSERT_EQ(info.flash_map.size(), 2u);
    EXPECT_EQ(info.flash_map[1].name, "Code");
    EXPECT_EQ(info.flash_map[1].size, 0u);
    EXPECT_EQ(info.flash_map[1].flash_start, 0x14000u);
    EXPECT_EQ(info.flash_map[1].flash_end, 0x14000u);
    EXPECT_EQ(info.flash_map[0].name, "FlashBoot");
    EXPECT_EQ(info.flash_map[0].size, 0x10000u);  // whatever the payload holds
}

// ---- Bounds --------------------------------------------------------------------

// Every prefix of an image, and random corruptions of it, either parse or
// fail; each input lives in a heap buffer of exactly its size, so a read past
// it is caught by AddressSanitizer builds.
TEST(ParseMvaBounds, NoReadOutsideTheBuffer) {
    const Bytes image = MvaImage()
                            .version(Bytes{1, 2, 3})
                            .code(0x1000, CodePayload(0x100D5).flashboot_size(0x100))
                            .konst(0x8000, Bytes(20, 7))
                            .config(0x9000, Bytes(3))
                            .build();
    auto parse_exact = [](ByteView bytes) {
        std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
        std::copy(bytes.begin(), bytes.end(), copy.get());
        auto r = parse_mva(ByteView(copy.get(), bytes.size()));
        if (r) {
            for (const MvaBlock& b : r->blocks) {
                EXPECT_LE(b.payload_file_offset + b.payload_len, bytes.size());
            }
        }
        return r.has_value();
    };
    // Prefixes that cut the second header, the metadata bounds and the tail.
    std::size_t accepted = 0;
    for (std::size_t n = 0; n <= image.size(); ++n) {
        if (n > 0x100 && n < image.size() - 0x140 && n % 997 != 0) continue;
        accepted += parse_exact(ByteView(image).first(n)) ? 1 : 0;
    }
    EXPECT_GT(accepted, 0u);

    std::mt19937 rng(12345);
    const std::size_t header_bytes[] = {4, 5, 6, 7, 8, 9, 13, 14, 15, 16, 17};
    for (int round = 0; round < 2000; ++round) {
        Bytes mutated = image;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = (rng() % 2 == 0) ? header_bytes[rng() % std::size(header_bytes)]
                                                    : rng() % mutated.size();
            mutated[at] = static_cast<std::uint8_t>(rng());
        }
        mutated.resize(mutated.size() - rng() % 64);
        parse_exact(mutated);
    }
}

}  // namespace
}  // namespace tonvexa
