#include "mva/mini_mva.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace tonvexa {

Result<MiniMva> build_flashboot_mini_mva(const MvaInfo& info, ByteView file) {
    const MvaBlock* code = first_block_of_type(info, mva_block_code);
    if (!info.code_meta || code == nullptr) return fail("Missing code metadata for FlashBoot");

    const std::uint64_t n = file.size();
    const std::uint64_t f = code->file_offset;
    const std::uint64_t p = code->payload_file_offset;
    const std::uint64_t s = info.code_meta->flashboot_size;
    const std::uint64_t c = p + s;
    // p > n also covers an MvaInfo that does not belong to these bytes
    // (and keeps p + s from wrapping).
    if (p > n || s > n - p) {
        return fail(format("FlashBoot data out of bounds: need {} but MVA is {} bytes", c, n));
    }
    if (c < 5) return fail("mini-MVA < 5 byte");

    Bytes out;
    out.reserve(c + 4);
    out.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(c));
    out[4] = 3;
    if (f + 4 >= c) return fail("header block Code nằm ngoài mini-MVA");

    const auto new_len = static_cast<std::uint32_t>(s + 4);
    write_u32_le(out, f + 1, new_len);

    // all_code_crc takes fast_code_crc's bytes; 0xD0..0xD3 take 0xA4..0xA7.
    // Sources lie before both targets, so the copies are independent.
    auto copy4 = [&](std::uint64_t from, std::uint64_t to) {
        std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(from), 4,
                    out.begin() + static_cast<std::ptrdiff_t>(to));
    };
    if (c >= p + 208) copy4(p + 188, p + 204);
    if (c >= p + 212) copy4(p + 164, p + 208);

    const std::uint16_t crc = crc16_xmodem(out);
    out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    out.push_back(0);
    out.push_back(0);

    MiniMva mini;
    mini.bytes = std::move(out);
    mini.raw_len = s;
    mini.hdr_len = p;
    mini.crc = crc;
    mini.verified = true;
    return mini;
}

}  // namespace tonvexa
