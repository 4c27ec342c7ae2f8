#include "proto/section_upload.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "common/text.hpp"
#include "proto/protocol.hpp"

namespace tonvexa {
namespace {

constexpr std::size_t kReportSize = 256;
constexpr std::size_t kAckMin = 9;
constexpr std::uint8_t kAccepted = 0x55;
constexpr auto kReportPause = std::chrono::milliseconds(5);

// Sixteen reports of one chunk, each followed by its pause, then (not in a
// dry run) the acknowledgement. After a report the boot loader gets its full
// pause counted from the end of that report's transfer. A dry run sends
// nothing, so its sixteen pauses lie on one timeline: the chunk takes its
// 80 ms however late a single wake-up comes on a busy machine.
Result<void> write_chunk(const FlashContext& ctx, ReportPipe& device, std::uint64_t index,
                         const std::array<std::uint8_t, kChunkSize>& chunk) {
    const ByteView whole(chunk);
    PauseTimeline dry_pauses;
    for (std::size_t k = 0; k < kReportsPerChunk; ++k) {
        if (ctx.cancelled()) return fail(std::string(kUploadCancelled));
        if (ctx.dry_run) {
            dry_pauses.pause(kReportPause);
            continue;
        }
        auto sent = device.set_report(kReportTypeOutput, whole.subspan(k * kReportSize, kReportSize));
        if (!sent) return sent;
        pause_for(kReportPause);
    }
    if (ctx.dry_run) return {};
    auto ack = device.get_report(kReportTypeInput, kReportSize);
    if (!ack) return fail(std::move(ack.error()));
    if (ack->size() < kAckMin) return fail("phản hồi chunk quá ngắn");
    if ((*ack)[8] != kAccepted) return fail(format("Chunk {} bad ACK: 0x{:02x}", index, (*ack)[8]));
    return {};
}

}  // namespace

Json write_flash_progress_json(const FlashProgress& progress) {
    Json j = Json::object();
    j["label"] = progress.label;
    j["chunk_index"] = progress.chunk_index;
    j["total_chunks"] = progress.total_chunks;
    j["bytes_done"] = progress.bytes_done;
    j["bytes_total"] = progress.bytes_total;
    return j;
}

std::uint64_t chunk_count(std::uint64_t length) { return (length + kChunkSize - 1) / kChunkSize; }

std::vector<std::uint64_t> chunk_order(std::uint64_t chunks) {
    std::vector<std::uint64_t> order;
    if (chunks == 0) return order;
    order.reserve(chunks);
    for (std::uint64_t i = 1; i < chunks; ++i) order.push_back(i);
    order.push_back(0);
    return order;
}

Result<void> upload_section(const FlashContext& ctx, ReportPipe& device, std::string_view label,
                            ByteView data) {
    const std::uint64_t length = data.size();
    const std::uint64_t chunks = chunk_count(length);
    if (chunks == 0) {
        log_flash_message_owned(ctx.app, LogLevel::Warn, format("{}: rỗng, bỏ qua", label));
        return {};
    }
    log_flash_message_owned(ctx.app, LogLevel::Info,
                            format("{}: {} byte, {} chunk; ghi chunk 1..{} trước, chunk 0 cuối", label,
                                   length, chunks, chunks - 1));
    // One buffer serves every chunk; the section is read in place.
    std::array<std::uint8_t, kChunkSize> chunk{};
    FlashProgress progress{std::string(label), 0, chunks, 0, length};
    std::uint64_t written = 0;
    for (const std::uint64_t index : chunk_order(chunks)) {
        if (ctx.cancelled()) return fail(std::string(kUploadCancelled));
        if (index == 0) {
            log_flash_message_owned(ctx.app, LogLevel::Info, format("{}: ghi chunk 0 (cuối cùng)", label));
        }
        const std::size_t start = static_cast<std::size_t>(index * kChunkSize);
        const std::size_t count = std::min(kChunkSize, data.size() - start);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(start), count, chunk.begin());
        std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(count), chunk.end(), std::uint8_t{0});
        auto done = write_chunk(ctx, device, index, chunk);
        if (!done) return done;
        ++written;
        progress.chunk_index = index;
        progress.bytes_done = std::min(written * kChunkSize, length);
        emit_ignoring_failure(ctx.app, "flash-progress", write_flash_progress_json(progress));
    }
    log_flash_message_owned(ctx.app, LogLevel::Info, format("{}: xong {} chunk", label, chunks));
    return {};
}

}  // namespace tonvexa
