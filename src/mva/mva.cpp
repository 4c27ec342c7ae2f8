#include "mva/mva.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace tonvexa {

namespace {

constexpr std::size_t file_header_size = 5;
constexpr std::size_t block_header_size = 5;
constexpr std::size_t trailer_size = 4;
constexpr std::uint8_t max_block_count = 16;

// Offsets inside the Code payload.
constexpr std::size_t meta_min_payload = 256;  // the first header is complete
constexpr std::size_t off_const_addr = 0xB0;
constexpr std::size_t off_fast_code_crc = 0xBC;
constexpr std::size_t off_hdr_magic = 0xC0;
constexpr std::size_t off_all_code_crc = 0xCC;
constexpr std::size_t off_config_addr = 0xD8;
constexpr std::size_t off_flashboot_size = 0xE0;
constexpr std::size_t off_flashboot_checksum = 0xE3;
constexpr std::size_t off_encrypt_flag = 0xFF;
constexpr std::size_t off_hdr2_b8 = 0x100B8;
constexpr std::size_t off_hdr2_magic = 0x100C0;
constexpr std::size_t off_hdr2_cc = 0x100CC;
constexpr std::size_t off_dual_bank = 0x100D4;

constexpr std::uint8_t encrypted_flag_value = 0x55;

bool carries_flash_addr(std::uint8_t id) {
    return id == mva_block_code || id == mva_block_const || id == mva_block_config;
}

// Reads the metadata of a Code payload of at least 256 bytes; `payload`
// is exactly the payload. Each second-header field is read only when the
// payload reaches past it.
CodeMeta read_code_meta(ByteView payload, const MvaBlock& code, const MvaBlock* konst) {
    const std::size_t len = payload.size();
    CodeMeta m;
    m.flashboot_size = read_u24_le(payload, off_flashboot_size);
    m.flashboot_size_checksum = payload[off_flashboot_checksum];
    const unsigned sum = payload[off_flashboot_size] + payload[off_flashboot_size + 1] +
                         payload[off_flashboot_size + 2];
    m.flashboot_size_checksum_ok = (sum & 0xFF) == m.flashboot_size_checksum;
    m.flashboot_aligned = flashboot_region_size;
    m.code_size = code_image_size(code.payload_len);
    m.code_flash_addr = code.flash_addr + flashboot_region_size;
    m.all_code_crc = read_u24_le(payload, off_all_code_crc);
    m.fast_code_crc = read_u24_le(payload, off_fast_code_crc);
    m.const_addr_in_code = read_u32_le(payload, off_const_addr);
    m.config_addr_in_code = read_u32_le(payload, off_config_addr);
    m.encrypt_flag = payload[off_encrypt_flag];
    m.encrypted = m.encrypt_flag == encrypted_flag_value;
    m.const_addr_ok = konst != nullptr && konst->flash_addr == m.const_addr_in_code;
    m.hdr_magic_ok = read_u32_le(payload, off_hdr_magic) == code_meta_magic;
    // The second header's fields are read under their own bounds; the bound
    // of hdr2_b8 is one byte stricter than its width needs.
    m.hdr2_b8 = len > 0x100BC ? read_u32_le(payload, off_hdr2_b8) : 0;
    m.hdr2_cc = len >= 0x100D0 ? read_u32_le(payload, off_hdr2_cc) : 0;
    m.hdr2_magic_ok = len >= 0x100C4 && read_u32_le(payload, off_hdr2_magic) == code_meta_magic;
    if (len > off_dual_bank) m.dual_bank_marker = payload[off_dual_bank];
    return m;
}

FlashRegion region(std::string_view name, std::uint32_t start, std::uint32_t size) {
    return FlashRegion{std::string(name), start, start + size, size};
}

// Stable insertion sort by flash_start: the map holds at most 17 regions, and
// unlike std::stable_sort this needs no temporary buffer.
void sort_flash_map(std::vector<FlashRegion>& regions) {
    for (std::size_t i = 1; i < regions.size(); ++i) {
        for (std::size_t j = i; j > 0 && regions[j].flash_start < regions[j - 1].flash_start; --j) {
            std::swap(regions[j], regions[j - 1]);
        }
    }
}

std::vector<FlashRegion> build_flash_map(const MvaInfo& info, const MvaBlock& code,
                                         const CodeMeta& meta) {
    std::size_t count = 2;
    for (const MvaBlock& b : info.blocks) {
        if (b.id == mva_block_const || b.id == mva_block_config) ++count;
    }
    std::vector<FlashRegion> map;
    map.reserve(count);
    map.push_back(region("FlashBoot", code.flash_addr, flashboot_region_size));
    map.push_back(region("Code", code.flash_addr + flashboot_region_size, meta.code_size));
    for (const MvaBlock& b : info.blocks) {
        if (b.id == mva_block_const || b.id == mva_block_config) {
            map.push_back(region(b.name, b.flash_addr, static_cast<std::uint32_t>(b.payload_len)));
        }
    }
    sort_flash_map(map);
    return map;
}

}  // namespace

std::string_view mva_chip_name(std::uint16_t chip_key) {
    switch (chip_key) {
        case 0x1400: return "P20";
        case 0x1A00: return "P40";
        case 0x5500: return "U1X";
        case 0xB100: return "BP10_8M";
        case 0xB200: return "BP10_16M";
        case 0xB216: return "MT166";
        case 0xB2A8: return "AP1048P2";
        default: return "?";
    }
}

std::string_view mva_block_name(std::uint8_t id) {
    switch (id) {
        case mva_block_version: return "Version";
        case mva_block_code: return "Code+FlashBoot";
        case mva_block_flashboot_hdr: return "FlashBoot-HDR";
        case mva_block_const: return "Const";
        case mva_block_config: return "Config";
        default: return "Unknown";
    }
}

const MvaBlock* first_block_of_type(const MvaInfo& info, std::uint8_t id) {
    for (const MvaBlock& b : info.blocks) {
        if (b.id == id) return &b;
    }
    return nullptr;
}

std::uint32_t code_image_size(std::uint64_t payload_len) {
    const auto low = static_cast<std::uint32_t>(payload_len);
    return low >= flashboot_region_size ? low - flashboot_region_size : 0;
}

Result<MvaInfo> parse_mva(ByteView file) {
    const std::uint64_t n = file.size();
    if (n <= 8) return fail(format("File too small: {} bytes", n));
    if (file[0] != 'M' || file[1] != 'V') {
        return fail(format("Invalid MVA magic: {:02X} {:02X}", file[0], file[1]));
    }

    MvaInfo info;
    info.chip_type = file[2];
    info.chip_variant = file[3];
    info.block_count = file[4];
    if (info.block_count == 0 || info.block_count > max_block_count) {
        return fail(format("Invalid block_count: {}", info.block_count));
    }

    info.crc_computed = crc16_xmodem(file.first(n - trailer_size));
    info.crc_stored = static_cast<std::uint16_t>(file[n - 4] | (file[n - 3] << 8));
    info.crc_ok = info.crc_computed == info.crc_stored;

    info.blocks.reserve(info.block_count);
    std::uint64_t m = file_header_size;
    for (unsigned i = 0; i < info.block_count; ++i) {
        if (m + block_header_size > n) {
            return fail(format("Unexpected EOF at block header offset 0x{:x}", m));
        }
        MvaBlock b;
        b.id = file[m];
        b.len_in_file = read_u32_le(file, m + 1);
        const std::uint64_t data_end = m + block_header_size + b.len_in_file;
        if (data_end > n) {
            return fail(format("Block 0x{:02x} at 0x{:x}: data_end 0x{:x} exceeds file size 0x{:x}",
                               b.id, m, data_end, n));
        }
        b.name = mva_block_name(b.id);
        b.file_offset = m;
        b.has_flash_addr = carries_flash_addr(b.id);
        if (b.has_flash_addr && b.len_in_file >= 4) {
            b.flash_addr = read_u32_le(file, m + block_header_size);
            b.payload_file_offset = m + block_header_size + 4;
            b.payload_len = b.len_in_file - 4;
        } else {
            b.payload_file_offset = m + block_header_size;
            b.payload_len = b.len_in_file;
        }
        info.blocks.push_back(std::move(b));
        m = data_end;
    }

    const MvaBlock* code = first_block_of_type(info, mva_block_code);
    const MvaBlock* konst = first_block_of_type(info, mva_block_const);
    if (code != nullptr && code->payload_len >= meta_min_payload) {
        // The walk above keeps every payload inside the file.
        const ByteView payload = file.subspan(code->payload_file_offset, code->payload_len);
        info.code_meta = read_code_meta(payload, *code, konst);
        info.flash_map = build_flash_map(info, *code, *info.code_meta);
    }

    info.chip_key = static_cast<std::uint16_t>(info.chip_type * 256 + info.chip_variant);
    info.chip_name = mva_chip_name(info.chip_key);
    info.total_size = n;
    const MvaBlock& last = info.blocks.back();
    info.bytes_after_last_block = static_cast<std::int64_t>(n) -
                                  static_cast<std::int64_t>(last.file_offset + last.len_in_file) - 9;
    return info;
}

// ---- JSON -----------------------------------------------------------------

Json write_mva_block_json(const MvaBlock& b) {
    Json o = Json::object();
    o["id"] = b.id;
    o["name"] = b.name;
    o["file_offset"] = b.file_offset;
    o["len_in_file"] = b.len_in_file;
    o["flash_addr"] = b.flash_addr;
    o["has_flash_addr"] = b.has_flash_addr;
    o["payload_file_offset"] = b.payload_file_offset;
    o["payload_len"] = b.payload_len;
    return o;
}

Json write_code_meta_json(const CodeMeta& m) {
    Json o = Json::object();
    o["flashboot_size"] = m.flashboot_size;
    o["flashboot_size_checksum"] = m.flashboot_size_checksum;
    o["flashboot_size_checksum_ok"] = m.flashboot_size_checksum_ok;
    o["flashboot_aligned"] = m.flashboot_aligned;
    o["code_size"] = m.code_size;
    o["code_flash_addr"] = m.code_flash_addr;
    o["all_code_crc"] = m.all_code_crc;
    o["fast_code_crc"] = m.fast_code_crc;
    o["const_addr_in_code"] = m.const_addr_in_code;
    o["config_addr_in_code"] = m.config_addr_in_code;
    o["encrypt_flag"] = m.encrypt_flag;
    o["encrypted"] = m.encrypted;
    o["const_addr_ok"] = m.const_addr_ok;
    o["hdr_magic_ok"] = m.hdr_magic_ok;
    o["hdr2_b8"] = m.hdr2_b8;
    o["hdr2_cc"] = m.hdr2_cc;
    o["hdr2_magic_ok"] = m.hdr2_magic_ok;
    o["dual_bank_marker"] = json_optional(m.dual_bank_marker);
    return o;
}

Json write_flash_region_json(const FlashRegion& r) {
    Json o = Json::object();
    o["name"] = r.name;
    o["flash_start"] = r.flash_start;
    o["flash_end"] = r.flash_end;
    o["size"] = r.size;
    return o;
}

void write_blocks_field_json(Json& object, const std::vector<MvaBlock>& blocks) {
    Json list = Json::array();
    for (const MvaBlock& b : blocks) list.push_back(write_mva_block_json(b));
    object["blocks"] = std::move(list);
}

void write_bytes_after_last_block_field_json(Json& object, std::int64_t value) {
    object["bytes_after_last_block"] = value;
}

void write_code_meta_field_json(Json& object, const std::optional<CodeMeta>& meta) {
    object["code_meta"] = meta ? write_code_meta_json(*meta) : Json(nullptr);
}

void write_flash_map_field_json(Json& object, const std::vector<FlashRegion>& regions) {
    Json list = Json::array();
    for (const FlashRegion& r : regions) list.push_back(write_flash_region_json(r));
    object["flash_map"] = std::move(list);
}

Json write_mva_info_json(const MvaInfo& info) {
    Json o = Json::object();
    o["chip_type"] = info.chip_type;
    o["chip_variant"] = info.chip_variant;
    o["chip_key"] = info.chip_key;
    o["chip_name"] = info.chip_name;
    o["block_count"] = info.block_count;
    write_blocks_field_json(o, info.blocks);
    o["total_size"] = info.total_size;
    o["crc_ok"] = info.crc_ok;
    o["crc_computed"] = info.crc_computed;
    o["crc_stored"] = info.crc_stored;
    write_bytes_after_last_block_field_json(o, info.bytes_after_last_block);
    write_code_meta_field_json(o, info.code_meta);
    write_flash_map_field_json(o, info.flash_map);
    return o;
}

}  // namespace tonvexa
