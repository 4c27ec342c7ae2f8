// Builds MVA images for tests, so each case states only what it is about.
//
//   Bytes image = MvaImage()
//       .chip(0xB2, 0x16)
//       .code(0x0, CodePayload(0x10000 + 8192).flashboot_size(0x1000))
//       .konst(0x80000, Bytes(100, 0xAA))
//       .build();                       // blocks + CRC trailer
//
// CodePayload starts as zeros with both metadata magics written (where the
// payload reaches that far); its setters write the named fields at their
// fixed offsets, clipped to the payload's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"

namespace tonvexa::test {

class CodePayload {
public:
    explicit CodePayload(std::size_t len);

    // Writes the 24-bit size at 0xE0 and its matching checksum at 0xE3.
    CodePayload& flashboot_size(std::uint32_t size);
    CodePayload& flashboot_size_checksum(std::uint8_t checksum);
    CodePayload& fast_code_crc(std::uint32_t crc24);
    CodePayload& all_code_crc(std::uint32_t crc24);
    CodePayload& const_addr(std::uint32_t addr);
    CodePayload& config_addr(std::uint32_t addr);
    CodePayload& encrypt_flag(std::uint8_t flag);
    CodePayload& hdr_magic(bool ok);   // writes the magic at 0xC0, or zeros
    CodePayload& hdr2_magic(bool ok);  // same at 0x100C0
    CodePayload& hdr2_b8(std::uint32_t value);
    CodePayload& hdr2_cc(std::uint32_t value);
    CodePayload& dual_bank_marker(std::uint8_t marker);

    // Raw writes at a payload offset (clipped to the payload).
    CodePayload& put(std::size_t offset, ByteView bytes);
    CodePayload& put_u32(std::size_t offset, std::uint32_t value);
    CodePayload& put_u24(std::size_t offset, std::uint32_t value);
    // Fills [from, to) with a recognisable pattern: byte i is (i * 7 + 3) & 0xFF.
    CodePayload& pattern(std::size_t from, std::size_t to);

    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

class MvaImage {
public:
    MvaImage& chip(std::uint8_t type, std::uint8_t variant);
    // A block with exactly `data` as its data (no flash address added).
    MvaImage& raw_block(std::uint8_t id, ByteView data);
    // A block whose data is the 32-bit flash address followed by `payload`.
    MvaImage& addressed_block(std::uint8_t id, std::uint32_t flash_addr, ByteView payload);
    MvaImage& version(ByteView data);
    MvaImage& code(std::uint32_t flash_addr, const CodePayload& payload);
    MvaImage& konst(std::uint32_t flash_addr, ByteView payload);
    MvaImage& config(std::uint32_t flash_addr, ByteView payload);
    // Bytes between the last block and the trailer (ignored by the parser).
    MvaImage& gap(std::size_t count, std::uint8_t fill = 0xEE);
    // Writes this value into the trailer instead of the correct CRC.
    MvaImage& stored_crc(std::uint16_t crc);
    // Writes this byte as the block count instead of the number of blocks.
    MvaImage& block_count(std::uint8_t count);

    // Header, blocks, gap, then the trailer: CRC-16/XMODEM of everything
    // before it (little-endian) and two zero bytes.
    Bytes build() const;
    // Header and blocks only, no trailer.
    Bytes build_without_trailer() const;

private:
    std::uint8_t chip_type_ = 0xB2;
    std::uint8_t chip_variant_ = 0x16;
    std::optional<std::uint8_t> block_count_;
    std::optional<std::uint16_t> stored_crc_;
    std::size_t block_total_ = 0;
    Bytes blocks_;
    std::size_t gap_ = 0;
    std::uint8_t gap_fill_ = 0;
};

// Appends a little-endian 32-bit number.
void append_u32_le(Bytes& out, std::uint32_t value);

}  // namespace tonvexa::test
