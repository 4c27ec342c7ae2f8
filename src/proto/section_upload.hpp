// A section's bytes go to the boot loader in 4096-byte chunks, each as
// sixteen 256-byte output reports 5 ms apart and one acknowledgement read,
// in the order 1, 2, ..., n-1 and chunk 0 last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "proto/flash_log.hpp"
#include "proto/report_pipe.hpp"

namespace tonvexa {

inline constexpr std::size_t kChunkSize = 4096;
inline constexpr std::size_t kReportsPerChunk = kChunkSize / 256;

// The payload of the event "flash-progress", sent after each chunk.
struct FlashProgress {
    std::string label;
    std::uint64_t chunk_index = 0;
    std::uint64_t total_chunks = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
};

Json write_flash_progress_json(const FlashProgress& progress);

// ceil(length / 4096).
std::uint64_t chunk_count(std::uint64_t length);

// The chunk indices in the order they are written: 1, 2, ..., n-1, then 0.
std::vector<std::uint64_t> chunk_order(std::uint64_t chunks);

// Uploads `data` as the section `label`; "Upload cancelled", the USB error
// text or the acknowledgement's failure text on failure.
Result<void> upload_section(const FlashContext& ctx, ReportPipe& device, std::string_view label,
                            ByteView data);

}  // namespace tonvexa
