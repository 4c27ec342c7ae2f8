// The FlashBoot mini-MVA: the boot stage is sent to the boot loader as a small
// MVA image of its own, cut from the head of the file up to the end of the
// FlashBoot data, with the block count and the Code block's length rewritten,
// two metadata fields replaced, and a new CRC trailer.
#pragma once

#include <cstdint>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "mva/mva.hpp"

namespace tonvexa {

struct MiniMva {
    Bytes bytes;                 // hdr_len + raw_len + 4 bytes
    std::uint64_t raw_len = 0;   // the FlashBoot data length (flashboot_size)
    std::uint64_t hdr_len = 0;   // bytes ahead of the FlashBoot data
    std::uint16_t crc = 0;       // CRC-16/XMODEM written after the data
    bool verified = false;       // true for every mini-MVA returned
};

// `file` is the file that `info` was parsed from. Fails with
// "Missing code metadata for FlashBoot", "FlashBoot data out of bounds: need
// {} but MVA is {} bytes", "mini-MVA < 5 byte" or
// "header block Code nằm ngoài mini-MVA".
Result<MiniMva> build_flashboot_mini_mva(const MvaInfo& info, ByteView file);

}  // namespace tonvexa
