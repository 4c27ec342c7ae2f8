#include <array>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mva/basic_payload.hpp"
#include "mva/image_builder.hpp"
#include "mva_test_util.hpp"

namespace tonvexa {
namespace {

using test::CodePayload;
using test::MvaImage;
using testing::ElementsAre;

using Body = std::array<std::uint8_t, basic_body_size>;

const std::string no_meta = "không đọc được metadata trong payload Code";
const std::string no_magic = "khối metadata không có magic C9BDBEB0";
const std::string bad_size = "flashboot_size = 0xFFFFFF không hợp lệ";
const std::string no_magic2 = "khối metadata thứ hai không có magic";

BasicPayload basic_of(const MvaImage& image) { return build_basic_payload(parse_or_die(image.build())); }

// A body with the fixed bytes (0x6E at 28) and the given bytes at their offsets.
Body body_with(std::initializer_list<std::pair<std::size_t, Bytes>> parts) {
    Body b{};
    b[28] = 0x6E;
    for (const auto& [offset, bytes] : parts) {
        for (std::size_t i = 0; i < bytes.size(); ++i) b[offset + i] = bytes[i];
    }
    return b;
}

TEST(BasicPayload, BodyByteByByte) {
    struct Case {
        const char* what;
        MvaImage image;
        Body body;
    };
    const CodePayload full = CodePayload(0x30000)
                                 .flashboot_size(0x00ABCD)
                                 .fast_code_crc(0x123456)
                                 .encrypt_flag(0x55)
                                 .hdr2_b8(0xA1A2A3A4)
                                 .hdr2_cc(0xC1C2C3C4);
    const Case cases[] = {
        {"no Code block: zeros, 0xFF at 20, Const and Config still described",
         MvaImage().konst(0x00080000, Bytes(0x120)).config(0x000F1000, Bytes(0x33)),
         body_with({{12, {0x20, 0x01, 0, 0}},
                    {16, {0x00, 0x00, 0x08, 0x00}},
                    {20, {0xFF}},
                    {40, {0x33, 0, 0, 0}},
                    {44, {0x00, 0x10, 0x0F, 0x00}},
                    {53, {4}},
                    {54, {5}}})},
        {"full image: every metadata value copied",
         MvaImage().code(0x1000, full).konst(0x8000, Bytes(16)).config(0x9000, Bytes(2)),
         body_with({{8, {0x00, 0x00, 0x02, 0x00}},
                    {12, {16, 0, 0, 0}},
                    {16, {0x00, 0x80, 0, 0}},
                    {20, {0x55}},
                    {24, {0xA4, 0xA3, 0xA2, 0xA1}},
                    {32, {0xCD, 0xAB, 0x00, 0x00}},
                    {36, {0x56, 0x34, 0x12, 0x00}},
                    {40, {2, 0, 0, 0}},
                    {44, {0x00, 0x90, 0, 0}},
                    {48, {0xC4, 0xC3, 0xC2, 0xC1}},
                    {52, {2, 4, 5}}})},
        {"Code payload of 300 bytes: metadata read, code size 0",
         MvaImage().code(0, CodePayload(300).flashboot_size(0x1234).fast_code_crc(0xBBCCDD)),
         body_with({{20, {0xFF}}, {32, {0x34, 0x12, 0, 0}}, {36, {0xDD, 0xCC, 0xBB, 0}}, {52, {2}}})},
        {"Code payload of 255 bytes: no metadata",
         MvaImage().code(0, CodePayload(255).flashboot_size(0x1234).encrypt_flag(0x55)),
         body_with({{20, {0xFF}}})},
        {"encrypt flag 0x54 gives 0xFF",
         MvaImage().code(0, CodePayload(300).encrypt_flag(0x54)), body_with({{20, {0xFF}}, {52, {2}}})},
        {"two Config blocks: the first is described",
         MvaImage().config(0x4000, Bytes(9)).config(0x5000, Bytes(99)),
         body_with({{20, {0xFF}}, {40, {9, 0, 0, 0}}, {44, {0x00, 0x40, 0, 0}}, {54, {5}}})},
        {"Const block too short for an address: address 0, size 2",
         MvaImage().raw_block(4, Bytes{0xAA, 0xBB}), body_with({{12, {2, 0, 0, 0}}, {20, {0xFF}}, {53, {4}}})},
    };
    for (const Case& c : cases) {
        const BasicPayload p = basic_of(c.image);
        EXPECT_EQ(p.bytes, c.body) << c.what << "\n got  " << hex_text(p.bytes) << "\n want "
                                   << hex_text(c.body);
    }
}

TEST(BasicPayload, SummaryAndPresence) {
    struct Case {
        const char* what;
        MvaImage image;
        std::uint32_t code_size, const_size, const_addr, config_size, config_addr;
        bool has_code, has_const, has_config;
    };
    const Case cases[] = {
        {"nothing but a version", MvaImage().version(Bytes{1}), 0, 0, 0, 0, 0, false, false, false},
        {"short Code counts as present", MvaImage().code(0, CodePayload(10)), 0, 0, 0, 0, 0, true, false, false},
        {"sizes of the first of each type",
         MvaImage()
             .code(0, CodePayload(0x10000 + 77))
             .code(0, CodePayload(0x10000 + 99))
             .konst(0x111, Bytes(5))
             .konst(0x222, Bytes(6))
             .config(0x333, Bytes(7)),
         77, 5, 0x111, 7, 0x333, true, true, true},
    };
    for (const Case& c : cases) {
        const BasicPayload p = basic_of(c.image);
        EXPECT_EQ(p.code_size, c.code_size) << c.what;
        EXPECT_EQ(p.const_size, c.const_size) << c.what;
        EXPECT_EQ(p.const_addr, c.const_addr) << c.what;
        EXPECT_EQ(p.config_size, c.config_size) << c.what;
        EXPECT_EQ(p.config_addr, c.config_addr) << c.what;
        EXPECT_EQ(p.has_code, c.has_code) << c.what;
        EXPECT_EQ(p.has_const, c.has_const) << c.what;
        EXPECT_EQ(p.has_config, c.has_config) << c.what;
    }
}

TEST(BasicPayload, WarningsInOrder) {
    struct Case {
        const char* what;
        MvaImage image;
        std::vector<std::string> warnings;
    };
    // A payload that reaches the second header, so its magic can be right.
    auto full = [] { return CodePayload(0x100D0).flashboot_size(0x1000); };
    const Case cases[] = {
        {"no Code block", MvaImage().konst(0, Bytes(4)), {no_meta}},
        {"Code payload of 255 bytes, whatever it holds",
         MvaImage().code(0, CodePayload(255).hdr_magic(false).flashboot_size(0xFFFFFF)), {no_meta}},
        {"all well", MvaImage().code(0, full()), {}},
        {"payload too short for the second header", MvaImage().code(0, CodePayload(300)), {no_magic2}},
        {"every fault, in table order",
         MvaImage().code(0, full().hdr_magic(false).hdr2_magic(false).flashboot_size(0xFFFFFF)),
         {no_magic, bad_size, no_magic2}},
        {"only the size", MvaImage().code(0, full().flashboot_size(0xFFFFFF)), {bad_size}},
        {"other large sizes draw none", MvaImage().code(0, full().flashboot_size(0xFFFFFE)), {}},
        {"0x123456 draws none", MvaImage().code(0, full().flashboot_size(0x123456)), {}},
        {"bad checksum and Const address draw none",
         MvaImage().code(0, full().flashboot_size_checksum(0x99).const_addr(0x1)).konst(0x2, Bytes(1)), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(basic_of(c.image).warnings, c.warnings) << c.what;
}

TEST(BasicPayload, JsonRecord) {
    const BasicPayload p = basic_of(MvaImage().konst(0x8000, Bytes(3)));
    const Json j = write_basic_payload_json(p);
    EXPECT_THAT(member_names(j), ElementsAre("bytes", "code_size", "const_size", "const_addr", "config_size",
                                             "config_addr", "has_code", "has_const", "has_config", "warnings"));
    ASSERT_TRUE(j["bytes"].is_array());
    ASSERT_EQ(j["bytes"].size(), 56u);
    EXPECT_EQ(j["bytes"][20], 255);
    EXPECT_EQ(j["bytes"][28], 110);
    EXPECT_EQ(j["const_addr"], 32768);
    EXPECT_EQ(j["has_const"], true);
    EXPECT_EQ(j["warnings"], Json::array({no_meta}));

    const Json clean = write_basic_payload_json(basic_of(MvaImage().code(0, CodePayload(0x100D0))));
    EXPECT_TRUE(clean["warnings"].is_array());
    EXPECT_TRUE(clean["warnings"].empty());
}

}  // namespace
}  // namespace tonvexa
