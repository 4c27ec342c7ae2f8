// Small MVA images for the flashing tests: every part present, with data
// that differs from part to part so that a misplaced chunk shows.
#pragma once

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "mva/image_builder.hpp"
#include "mva/mva.hpp"

namespace tonvexa::testing {

inline constexpr std::uint32_t kConstAddr = 0x00080000;
inline constexpr std::uint32_t kConfigAddr = 0x000F0000;

struct ImageShape {
    std::size_t code_len = 0x10000 + 5000;  // Code payload, FlashBoot region included
    std::uint32_t flashboot_size = 0x1000;
    std::optional<std::uint8_t> dual_bank_marker{};  // written at payload 0x100D4
    std::size_t const_len = 6000;                  // 0: no Const block
    std::size_t config_len = 100;                  // 0: no Config block
    std::optional<std::uint16_t> stored_crc{};      // a wrong CRC
};

inline Bytes fill_pattern(std::size_t len, std::uint8_t seed) {
    Bytes out(len);
    for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + seed + (i >> 12));
    return out;
}

inline Bytes build_image(const ImageShape& shape) {
    test::CodePayload code(shape.code_len);
    code.pattern(0x100, 0x10000).pattern(0x10100, shape.code_len);
    code.hdr_magic(true).hdr2_magic(true);
    code.flashboot_size(shape.flashboot_size).fast_code_crc(0x123456).const_addr(kConstAddr).config_addr(kConfigAddr);
    if (shape.dual_bank_marker) code.dual_bank_marker(*shape.dual_bank_marker);
    test::MvaImage image;
    image.version(Bytes{1, 2, 3, 4}).code(0, code);
    if (shape.const_len > 0) image.konst(kConstAddr, fill_pattern(shape.const_len, 0x40));
    if (shape.config_len > 0) image.config(kConfigAddr, fill_pattern(shape.config_len, 0x90));
    if (shape.stored_crc) image.stored_crc(*shape.stored_crc);
    return image.build();
}

inline MvaInfo parse_image(ByteView file) {
    auto info = parse_mva(file);
    EXPECT_TRUE(info) << info.error();
    return info ? *info : MvaInfo{};
}

// The payload bytes of the first block of `id`.
inline Bytes block_payload(const MvaInfo& info, ByteView file, std::uint8_t id) {
    const MvaBlock* block = first_block_of_type(info, id);
    if (block == nullptr) return {};
    const auto from = file.begin() + static_cast<std::ptrdiff_t>(block->payload_file_offset);
    return Bytes(from, from + static_cast<std::ptrdiff_t>(block->payload_len));
}

}  // namespace tonvexa::testing
