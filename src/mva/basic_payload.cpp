#include "mva/basic_payload.hpp"

#include "common/text.hpp"

namespace tonvexa {

BasicPayload build_basic_payload(const MvaInfo& info) {
    const MvaBlock* code = first_block_of_type(info, mva_block_code);
    const MvaBlock* konst = first_block_of_type(info, mva_block_const);
    const MvaBlock* config = first_block_of_type(info, mva_block_config);
    const CodeMeta* meta = info.code_meta ? &*info.code_meta : nullptr;

    BasicPayload p;
    p.has_code = code != nullptr;
    p.has_const = konst != nullptr;
    p.has_config = config != nullptr;
    p.code_size = code ? code_image_size(code->payload_len) : 0;
    if (konst) {
        p.const_size = static_cast<std::uint32_t>(konst->payload_len);
        p.const_addr = konst->flash_addr;
    }
    if (config) {
        p.config_size = static_cast<std::uint32_t>(config->payload_len);
        p.config_addr = config->flash_addr;
    }

    if (!meta) {
        p.warnings.emplace_back("không đọc được metadata trong payload Code");
    } else {
        if (!meta->hdr_magic_ok) p.warnings.emplace_back("khối metadata không có magic C9BDBEB0");
        if (meta->flashboot_size == 0xFFFFFF) {
            p.warnings.push_back(format("flashboot_size = 0x{:06X} không hợp lệ", meta->flashboot_size));
        }
        if (!meta->hdr2_magic_ok) p.warnings.emplace_back("khối metadata thứ hai không có magic");
    }

    auto& b = p.bytes;
    write_u32_le(b, 8, p.code_size);
    write_u32_le(b, 12, p.const_size);
    write_u32_le(b, 16, p.const_addr);
    b[20] = (meta && meta->encrypted) ? 0x55 : 0xFF;
    write_u32_le(b, 24, meta ? meta->hdr2_b8 : 0);
    b[28] = 0x6E;
    write_u32_le(b, 32, meta ? meta->flashboot_size : 0);
    write_u32_le(b, 36, meta ? meta->fast_code_crc : 0);
    write_u32_le(b, 40, p.config_size);
    write_u32_le(b, 44, p.config_addr);
    write_u32_le(b, 48, meta ? meta->hdr2_cc : 0);
    // code_meta is present exactly when the Code block's payload holds the
    // first header (at least 256 bytes).
    b[52] = meta ? mva_block_code : 0;
    b[53] = konst ? mva_block_const : 0;
    b[54] = config ? mva_block_config : 0;
    return p;
}

Json write_basic_payload_json(const BasicPayload& p) {
    Json o = Json::object();
    o["bytes"] = json_bytes(p.bytes);
    o["code_size"] = p.code_size;
    o["const_size"] = p.const_size;
    o["const_addr"] = p.const_addr;
    o["config_size"] = p.config_size;
    o["config_addr"] = p.config_addr;
    o["has_code"] = p.has_code;
    o["has_const"] = p.has_const;
    o["has_config"] = p.has_config;
    Json warnings = Json::array();
    for (const std::string& w : p.warnings) warnings.push_back(w);
    o["warnings"] = std::move(warnings);
    return o;
}

}  // namespace tonvexa
