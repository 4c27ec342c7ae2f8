#include "proto/protocol.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "common/text.hpp"
#include "mva/image_report.hpp"

namespace tonvexa {
namespace {

constexpr std::size_t kTagFieldSize = 8;
constexpr std::size_t kTraceBytes = 24;
constexpr std::size_t kFlagReplyMin = 12;
constexpr std::uint8_t kAsked = 0x55;

void put_tag(Frame& frame, FrameTag tag) {
    const std::string_view text = frame_tag_text(tag);
    std::fill_n(frame.begin(), kTagFieldSize, std::uint8_t{0});
    std::copy(text.begin(), text.end(), frame.begin());
}

Frame frame_with_body(ByteView body) {
    Frame frame{};
    std::copy_n(body.begin(), std::min(body.size(), kFrameSize), frame.begin());
    return frame;
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string_view frame_tag_text(FrameTag tag) {
    switch (tag) {
        case FrameTag::Cxxx: return "cxxx";
        case FrameTag::Bootdat: return "bootdat";
        case FrameTag::Codedata: return "codedata";
        case FrameTag::Constdat: return "constdat";
        case FrameTag::Cnfgdat: return "cnfgdat";
        case FrameTag::Upinfo: return "upinfo";
    }
    return "?";
}

Frame build_basic_frame(FrameTag tag, ByteView basic_body) {
    Frame frame = frame_with_body(basic_body);
    put_tag(frame, tag);
    return frame;
}

namespace {

// Tag 2 is the Code header, tag 3 the Const header, any other the Config one.
FrameTag section_header_tag(FrameTag tag) {
    return tag == FrameTag::Codedata || tag == FrameTag::Constdat ? tag : FrameTag::Cnfgdat;
}

}  // namespace

Frame build_section_header_frame(FrameTag tag, std::uint32_t size, std::uint32_t flash_addr) {
    tag = section_header_tag(tag);
    Frame frame{};
    put_tag(frame, tag);
    if (tag != FrameTag::Codedata) {
        write_u32_le(frame, 8, size);
        write_u32_le(frame, 12, flash_addr);
    }
    return frame;
}

Frame build_upinfo_frame(ByteView basic_body) {
    Frame frame = frame_with_body(basic_body);
    put_tag(frame, FrameTag::Upinfo);
    frame[8] = 'o';
    frame[9] = 'k';
    return frame;
}

UploadFlags upload_flags_from_bytes(const std::array<std::uint8_t, 4>& raw) {
    UploadFlags flags;
    flags.code = raw[0] == kAsked;
    flags.konst = raw[1] == kAsked;
    flags.config = raw[2] == kAsked;
    flags.flashboot = raw[3] == kAsked;
    flags.raw = raw;
    return flags;
}

Json write_raw_flags_field_json(const std::array<std::uint8_t, 4>& raw) {
    return json_bytes(raw);
}

Json write_upload_flags_json(const UploadFlags& flags) {
    Json j = Json::object();
    j["code"] = flags.code;
    j["konst"] = flags.konst;
    j["config"] = flags.config;
    j["flashboot"] = flags.flashboot;
    j["raw"] = write_raw_flags_field_json(flags.raw);
    return j;
}

namespace {

std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// How early the sleep ends before the deadline: the system wakes a sleeping
// thread some 50-200 us late (timer slack, scheduling), which over the
// sixteen 5 ms pauses of every chunk would add several percent to a flash.
// The last stretch is spent polling the clock instead.
constexpr std::int64_t kWakeMarginNs = 250'000;

// Sleeps until `deadline` on the monotonic clock, ending on time.
void pause_until_ns(std::int64_t deadline) {
    const std::int64_t wake = deadline - kWakeMarginNs;
    // An absolute deadline on the monotonic clock: a signal that interrupts
    // the sleep neither lengthens nor shortens the pause.
    const timespec wake_at{static_cast<time_t>(wake / 1'000'000'000), static_cast<long>(wake % 1'000'000'000)};
    if (wake > monotonic_ns()) {
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake_at, nullptr) == EINTR) {
        }
    }
    while (monotonic_ns() < deadline) {
    }
}

}  // namespace

void pause_for(std::chrono::nanoseconds duration) {
    if (duration <= std::chrono::nanoseconds::zero()) return;
    pause_until_ns(monotonic_ns() + duration.count());
}

PauseTimeline::PauseTimeline() : due_ns_(monotonic_ns()) {}

void PauseTimeline::pause(std::chrono::nanoseconds duration) {
    if (duration > std::chrono::nanoseconds::zero()) due_ns_ += duration.count();
    pause_until_ns(due_ns_);
}

Result<void> send_command_frame(const FlashContext& ctx, ReportPipe& device, FrameTag tag,
                                const Frame& frame) {
    if (ctx.cancelled()) return fail(std::string(kUploadCancelled));
    log_flash_message_owned(
        ctx.app, LogLevel::Info,
        format("-> {:<8} [{}...]", frame_tag_text(tag), hex_text(ByteView(frame).first(kTraceBytes))));
    if (ctx.dry_run) return {};
    auto sent = device.set_report(kReportTypeOutput, frame);
    if (!sent) return fail(std::move(sent.error()));
    return {};
}

Result<UploadFlags> send_basic_command(const FlashContext& ctx, ReportPipe& device,
                                       ByteView basic_body, std::string_view label) {
    auto sent = send_command_frame(ctx, device, FrameTag::Cxxx, build_basic_frame(FrameTag::Cxxx, basic_body));
    if (!sent) return fail(std::move(sent.error()));
    if (ctx.dry_run) {
        log_flash_message_owned(ctx.app, LogLevel::Info, format("{}: dry-run, không đọc phản hồi", label));
        return UploadFlags{};
    }
    auto reply = device.get_report(kReportTypeInput, kFrameSize);
    if (!reply) return fail(std::move(reply.error()));
    if (reply->size() < kFlagReplyMin) {
        return fail(format("phản hồi cxxx chỉ {} byte, cần >= 12", reply->size()));
    }
    const UploadFlags flags =
        upload_flags_from_bytes({(*reply)[8], (*reply)[9], (*reply)[10], (*reply)[11]});
    log_flash_message_owned(ctx.app, LogLevel::Info,
                            format("{}: flags [{}] Code={} Const={} Config={} FBoot={}", label,
                                   hex_text(flags.raw), bool_text(flags.code), bool_text(flags.konst),
                                   bool_text(flags.config), bool_text(flags.flashboot)));
    return flags;
}

Result<void> send_section_header(const FlashContext& ctx, ReportPipe& device, FrameTag tag,
                                 std::uint32_t size, std::uint32_t flash_addr) {
    tag = section_header_tag(tag);
    auto sent = send_command_frame(ctx, device, tag, build_section_header_frame(tag, size, flash_addr));
    if (!sent) return sent;
    const std::uint64_t wait = erase_wait_ms(size);
    log_flash_message_owned(ctx.app, LogLevel::Info, format("chờ xoá flash {} ms", wait));
    pause_for(std::chrono::milliseconds(wait));
    return {};
}

}  // namespace tonvexa
