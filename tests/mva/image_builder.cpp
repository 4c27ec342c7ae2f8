#include "mva/image_builder.hpp"

#include <algorithm>

namespace tonvexa::test {

namespace {
constexpr std::uint32_t meta_magic = 0xB0BEBDC9;

Bytes le_bytes(std::uint32_t value, std::size_t width) {
    Bytes out(width);
    for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return out;
}
}  // namespace

void append_u32_le(Bytes& out, std::uint32_t value) {
    const Bytes b = le_bytes(value, 4);
    out.insert(out.end(), b.begin(), b.end());
}

CodePayload::CodePayload(std::size_t len) : bytes_(len, 0) {
    hdr_magic(true);
    hdr2_magic(true);
}

CodePayload& CodePayload::put(std::size_t offset, ByteView bytes) {
    for (std::size_t i = 0; i < bytes.size() && offset + i < bytes_.size(); ++i) {
        bytes_[offset + i] = bytes[i];
    }
    return *this;
}

CodePayload& CodePayload::put_u32(std::size_t offset, std::uint32_t value) {
    return put(offset, le_bytes(value, 4));
}

CodePayload& CodePayload::put_u24(std::size_t offset, std::uint32_t value) {
    return put(offset, le_bytes(value, 3));
}

CodePayload& CodePayload::pattern(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < bytes_.size(); ++i) {
        bytes_[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xFF);
    }
    return *this;
}

CodePayload& CodePayload::flashboot_size(std::uint32_t size) {
    put_u24(0xE0, size);
    const auto sum = static_cast<std::uint8_t>((size & 0xFF) + ((size >> 8) & 0xFF) + ((size >> 16) & 0xFF));
    return flashboot_size_checksum(sum);
}

CodePayload& CodePayload::flashboot_size_checksum(std::uint8_t checksum) {
    const std::uint8_t b[] = {checksum};
    return put(0xE3, b);
}

CodePayload& CodePayload::fast_code_crc(std::uint32_t crc24) { return put_u24(0xBC, crc24); }
CodePayload& CodePayload::all_code_crc(std::uint32_t crc24) { return put_u24(0xCC, crc24); }
CodePayload& CodePayload::const_addr(std::uint32_t addr) { return put_u32(0xB0, addr); }
CodePayload& CodePayload::config_addr(std::uint32_t addr) { return put_u32(0xD8, addr); }

CodePayload& CodePayload::encrypt_flag(std::uint8_t flag) {
    const std::uint8_t b[] = {flag};
    return put(0xFF, b);
}

CodePayload& CodePayload::hdr_magic(bool ok) { return put_u32(0xC0, ok ? meta_magic : 0); }
CodePayload& CodePayload::hdr2_magic(bool ok) { return put_u32(0x100C0, ok ? meta_magic : 0); }
CodePayload& CodePayload::hdr2_b8(std::uint32_t value) { return put_u32(0x100B8, value); }
CodePayload& CodePayload::hdr2_cc(std::uint32_t value) { return put_u32(0x100CC, value); }

CodePayload& CodePayload::dual_bank_marker(std::uint8_t marker) {
    const std::uint8_t b[] = {marker};
    return put(0x100D4, b);
}

MvaImage& MvaImage::chip(std::uint8_t type, std::uint8_t variant) {
    chip_type_ = type;
    chip_variant_ = variant;
    return *this;
}

MvaImage& MvaImage::raw_block(std::uint8_t id, ByteView data) {
    blocks_.push_back(id);
    append_u32_le(blocks_, static_cast<std::uint32_t>(data.size()));
    blocks_.insert(blocks_.end(), data.begin(), data.end());
    ++block_total_;
    return *this;
}

MvaImage& MvaImage::addressed_block(std::uint8_t id, std::uint32_t flash_addr, ByteView payload) {
    blocks_.push_back(id);
    append_u32_le(blocks_, static_cast<std::uint32_t>(payload.size() + 4));
    append_u32_le(blocks_, flash_addr);
    blocks_.insert(blocks_.end(), payload.begin(), payload.end());
    ++block_total_;
    return *this;
}

MvaImage& MvaImage::version(ByteView data) { return raw_block(1, data); }

MvaImage& MvaImage::code(std::uint32_t flash_addr, const CodePayload& payload) {
    return addressed_block(2, flash_addr, payload.bytes());
}

MvaImage& MvaImage::konst(std::uint32_t flash_addr, ByteView payload) {
    return addressed_block(4, flash_addr, payload);
}

MvaImage& MvaImage::config(std::uint32_t flash_addr, ByteView payload) {
    return addressed_block(5, flash_addr, payload);
}

MvaImage& MvaImage::gap(std::size_t count, std::uint8_t fill) {
    gap_ = count;
    gap_fill_ = fill;
    return *this;
}

MvaImage& MvaImage::stored_crc(std::uint16_t crc) {
    stored_crc_ = crc;
    return *this;
}

MvaImage& MvaImage::block_count(std::uint8_t count) {
    block_count_ = count;
    return *this;
}

Bytes MvaImage::build_without_trailer() const {
    Bytes out{'M', 'V', chip_type_, chip_variant_,
              block_count_.value_or(static_cast<std::uint8_t>(block_total_))};
    out.insert(out.end(), blocks_.begin(), blocks_.end());
    out.insert(out.end(), gap_, gap_fill_);
    return out;
}

Bytes MvaImage::build() const {
    Bytes out = build_without_trailer();
    const std::uint16_t crc = stored_crc_.value_or(crc16_xmodem(out));
    out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    out.push_back(0);
    out.push_back(0);
    return out;
}

}  // namespace tonvexa::test
