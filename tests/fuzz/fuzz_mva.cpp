// Any bytes as an MVA file: the parser, and on whatever parses the BASIC body,
// the FlashBoot mini-MVA, the inspection and the JSON writers. None of them
// may read outside the buffer, crash or hang.
#include <cstddef>
#include <cstdint>

#include "common/json.hpp"
#include "mva/basic_payload.hpp"
#include "mva/image_report.hpp"
#include "mva/mini_mva.hpp"
#include "mva/mva.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tonvexa;
    const ByteView file(data, size);
    auto info = parse_mva(file);
    if (!info) return 0;
    (void)json_text(write_mva_info_json(*info));
    (void)json_text(write_basic_payload_json(build_basic_payload(*info)));
    if (auto mini = build_flashboot_mini_mva(*info, file)) {
        // The trailer always holds the CRC of everything before it, and the
        // cut is always header + data + trailer.
        const ByteView cut(mini->bytes);
        if (cut.size() != mini->hdr_len + mini->raw_len + 4) __builtin_trap();
        const std::size_t c = cut.size() - 4;
        if (read_u32_le(cut, c) != crc16_xmodem(cut.first(c))) __builtin_trap();
        (void)parse_mva(cut);
    }
    if (auto inspected = inspect_mva_bytes(file)) {
        (void)json_text(write_inspect_result_json(*inspected));
    }
    return 0;
}
