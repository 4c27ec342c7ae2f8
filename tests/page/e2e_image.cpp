// Writes the MVA image that the page's end-to-end tests open, download and
// flash: every part present, the Code part long enough that a flash takes
// many chunks (so there is time to cancel one), data differing per part.
//
//   page_e2e_image OUT.mva [CODE_BYTES]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "mva/image_builder.hpp"

namespace {

tonvexa::Bytes pattern(std::size_t len, std::uint8_t seed) {
    tonvexa::Bytes out(len);
    for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(i * 29 + seed + (i >> 10));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s OUT.mva [CODE_BYTES]\n", argv[0]);
        return 2;
    }
    const std::size_t code_len = argc == 3 ? std::strtoul(argv[2], nullptr, 0) : 0x10000 + 96 * 1024;
    if (code_len <= 0x10000 + 0x200) {
        std::fprintf(stderr, "CODE_BYTES must exceed the FlashBoot region (0x10200)\n");
        return 2;
    }
    constexpr std::uint32_t const_addr = 0x00080000;
    constexpr std::uint32_t config_addr = 0x000F0000;
    tonvexa::test::CodePayload code(code_len);
    code.pattern(0x100, 0x10000).pattern(0x10100, code_len);
    code.hdr_magic(true).hdr2_magic(true);
    code.flashboot_size(0x2000).fast_code_crc(0x5A1234).all_code_crc(0x0BCDEF);
    code.const_addr(const_addr).config_addr(config_addr);
    const tonvexa::Bytes image = tonvexa::test::MvaImage()
                                     .chip(0xB2, 0x16)
                                     .version(tonvexa::Bytes{2, 4, 1, 0})
                                     .code(0, code)
                                     .konst(const_addr, pattern(24 * 1024, 0x40))
                                     .config(config_addr, pattern(4096, 0x90))
                                     .build();
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
