// MVA firmware images: the file framing (five-byte header, up to sixteen
// typed blocks, CRC-16 trailer), the code metadata at fixed offsets in the
// Code block, and the flash map of the ranges the image fills.
//
// parse_mva refuses a file only when its framing is broken; every other fault
// (CRC mismatch, missing magic, odd addresses) is a flag in the result, judged
// by its users. MvaInfo holds offsets into the file, not its bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace tonvexa {

// Block types.
inline constexpr std::uint8_t mva_block_version = 1;
inline constexpr std::uint8_t mva_block_code = 2;  // Code+FlashBoot
inline constexpr std::uint8_t mva_block_flashboot_hdr = 3;
inline constexpr std::uint8_t mva_block_const = 4;
inline constexpr std::uint8_t mva_block_config = 5;

// The first 64 KiB of the Code payload are the FlashBoot region; the code
// image proper follows.
inline constexpr std::uint32_t flashboot_region_size = 0x10000;

// Magic of both metadata headers (bytes C9 BD BE B0 in file order).
inline constexpr std::uint32_t code_meta_magic = 0xB0BEBDC9;

struct MvaBlock {
    std::uint8_t id = 0;
    std::string name;                       // "Version", "Code+FlashBoot", ... or "Unknown"
    std::uint64_t file_offset = 0;          // offset of the type byte
    std::uint32_t len_in_file = 0;          // L, the block's length field
    std::uint32_t flash_addr = 0;           // 0 when none was read
    bool has_flash_addr = false;            // type 2, 4 or 5 (even when L < 4)
    std::uint64_t payload_file_offset = 0;  // file_offset + 9 with an address, else + 5
    std::uint64_t payload_len = 0;          // L - 4 with an address, else L
};

struct CodeMeta {
    std::uint32_t flashboot_size = 0;
    std::uint8_t flashboot_size_checksum = 0;
    bool flashboot_size_checksum_ok = false;
    std::uint32_t flashboot_aligned = flashboot_region_size;
    std::uint32_t code_size = 0;
    std::uint32_t code_flash_addr = 0;
    std::uint32_t all_code_crc = 0;
    std::uint32_t fast_code_crc = 0;
    std::uint32_t const_addr_in_code = 0;
    std::uint32_t config_addr_in_code = 0;
    std::uint8_t encrypt_flag = 0;
    bool encrypted = false;
    bool const_addr_ok = false;
    bool hdr_magic_ok = false;
    std::uint32_t hdr2_b8 = 0;
    std::uint32_t hdr2_cc = 0;
    bool hdr2_magic_ok = false;
    std::optional<std::uint8_t> dual_bank_marker;
};

struct FlashRegion {
    std::string name;  // "FlashBoot", "Code", "Const" or "Config"
    std::uint32_t flash_start = 0;
    std::uint32_t flash_end = 0;  // flash_start + size, modulo 2^32
    std::uint32_t size = 0;
};

struct MvaInfo {
    std::uint8_t chip_type = 0;
    std::uint8_t chip_variant = 0;
    std::uint16_t chip_key = 0;
    std::string chip_name;
    std::uint8_t block_count = 0;
    std::vector<MvaBlock> blocks;
    std::uint64_t total_size = 0;
    bool crc_ok = false;
    std::uint16_t crc_computed = 0;
    std::uint16_t crc_stored = 0;
    std::int64_t bytes_after_last_block = 0;
    std::optional<CodeMeta> code_meta;
    std::vector<FlashRegion> flash_map;
};

// Parses the whole file. Reads nothing outside `file`.
Result<MvaInfo> parse_mva(ByteView file);

// The chip table's name for chip_type * 256 + chip_variant, "?" when unknown.
std::string_view mva_chip_name(std::uint16_t chip_key);

// The block type's name, "Unknown" for a type outside the table.
std::string_view mva_block_name(std::uint8_t id);

// The first block of the given type, or nullptr.
const MvaBlock* first_block_of_type(const MvaInfo& info, std::uint8_t id);

// Length of the code image in a Code payload: payload_len - 65,536 (on the
// low 32 bits), or 0 when the payload is shorter than the FlashBoot region.
std::uint32_t code_image_size(std::uint64_t payload_len);

// JSON records, members in the order of the record's definition.
Json write_mva_info_json(const MvaInfo& info);
Json write_mva_block_json(const MvaBlock& block);
Json write_code_meta_json(const CodeMeta& meta);
Json write_flash_region_json(const FlashRegion& region);

// Member writers of MvaInfo: each adds its member to `object`.
void write_blocks_field_json(Json& object, const std::vector<MvaBlock>& blocks);
void write_bytes_after_last_block_field_json(Json& object, std::int64_t value);
void write_code_meta_field_json(Json& object, const std::optional<CodeMeta>& meta);
void write_flash_map_field_json(Json& object, const std::vector<FlashRegion>& regions);

}  // namespace tonvexa
