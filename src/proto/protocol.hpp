// The boot loader's command frames: 256 bytes each, sent as one HID output
// report, the first eight bytes holding the zero-padded tag.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "proto/flash_log.hpp"
#include "proto/report_pipe.hpp"

namespace tonvexa {

inline constexpr std::size_t kFrameSize = 256;
using Frame = std::array<std::uint8_t, kFrameSize>;

enum class FrameTag : std::uint8_t {
    Cxxx = 0,      // the BASIC_CMD flag query
    Bootdat = 1,   // header of the FlashBoot section
    Codedata = 2,  // header of the Code section
    Constdat = 3,  // header of the Const section
    Cnfgdat = 4,   // header of the Config section
    Upinfo = 5,    // end of the flash
};

// "cxxx", "bootdat", "codedata", "constdat", "cnfgdat", "upinfo".
std::string_view frame_tag_text(FrameTag tag);

// A frame carrying the BASIC body ("cxxx", "bootdat"): the body at offset 0
// (at most 256 bytes are taken), bytes 0-7 replaced by the tag field.
Frame build_basic_frame(FrameTag tag, ByteView basic_body);

// "codedata" (the tag alone) or, for every other tag, the tag with the
// section size in bytes 8-11 and the flash address in bytes 12-15.
Frame build_section_header_frame(FrameTag tag, std::uint32_t size, std::uint32_t flash_addr);

// The "upinfo" frame: the body at offset 0, bytes 0-7 "upinfo\0\0", bytes
// 8-9 "ok". Sends nothing.
Frame build_upinfo_frame(ByteView basic_body);

// Which parts the controller asks to be written: flag byte 0x55 asks.
struct UploadFlags {
    bool code = false;
    bool konst = false;
    bool config = false;
    bool flashboot = false;
    std::array<std::uint8_t, 4> raw{};  // reply bytes 8..11 as read
};

UploadFlags upload_flags_from_bytes(const std::array<std::uint8_t, 4>& raw);
Json write_raw_flags_field_json(const std::array<std::uint8_t, 4>& raw);
Json write_upload_flags_json(const UploadFlags& flags);

// Sleeps on the calling thread for at least `duration`, waking as close to
// its end as the system allows.
void pause_for(std::chrono::nanoseconds duration);

// Pauses that follow one another with nothing between them that must be
// given its own time: each ends `duration` after the previous one was due to
// end, so a wake-up that came late (the thread waiting for a free processor)
// is made up by the next pause instead of adding up. The whole run of pauses
// is never shorter than their sum, counted from the timeline's start.
class PauseTimeline {
public:
    PauseTimeline();
    void pause(std::chrono::nanoseconds duration);

private:
    std::int64_t due_ns_;  // on the monotonic clock
};

// Cancel check, trace line "-> tag [first 24 bytes...]", then (not in a dry
// run) the frame as one output report.
Result<void> send_command_frame(const FlashContext& ctx, ReportPipe& device, FrameTag tag,
                                const Frame& frame);

// One BASIC_CMD flag query: the "cxxx" frame, then the reply's flag bytes.
// `label` names the query in the log lines only.
Result<UploadFlags> send_basic_command(const FlashContext& ctx, ReportPipe& device,
                                       ByteView basic_body, std::string_view label);

// Header frame of the Code (tag 2), Const (3) or Config (4) section, then
// the erase wait for `size` (also in a dry run).
Result<void> send_section_header(const FlashContext& ctx, ReportPipe& device, FrameTag tag,
                                 std::uint32_t size, std::uint32_t flash_addr);

inline constexpr std::string_view kUploadCancelled = "Upload cancelled";

}  // namespace tonvexa
