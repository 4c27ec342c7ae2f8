// The flashing engine: writes one parsed MVA image into a controller that is
// in its boot loader, part by part (FlashBoot, Code, Const, Config), asking
// the controller between the parts which of them it wants written.
#pragma once

#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "mva/basic_payload.hpp"
#include "mva/mva.hpp"
#include "proto/flash_log.hpp"
#include "proto/flash_options.hpp"
#include "proto/protocol.hpp"
#include "proto/report_pipe.hpp"
#include "usb/open_device.hpp"

namespace tonvexa {

// The outcome of a flash that did not fail.
struct FlashResult {
    // The first query's flags, or the Post-FlashBoot query's when FlashBoot
    // was written.
    UploadFlags flags;
    BasicPayload basic;
    bool wrote_flashboot = false;
    bool wrote_code = false;
    bool wrote_const = false;
    bool wrote_config = false;
    std::vector<std::string> skipped;  // in the order the reasons arose
};

Json write_flash_result_json(const FlashResult& result);

// Fixed waits of a flash, besides the erase waits by size and the 80 ms of
// pauses of each chunk.
inline constexpr std::uint64_t kFlashBootEraseMs = 200;
inline constexpr std::uint64_t kDualBankWindowMs = 4000;
inline constexpr std::uint64_t kFinishPauseMs = 100;

// The engine's first step on its own: an image whose CRC is wrong is never
// written; the error names the computed and the stored CRC.
Result<void> check_image_crc(const MvaInfo& info);

// Whether the dual-bank window follows the FlashBoot section: the code
// metadata's dual_bank_marker is present and is 0x46 or 0xFF.
bool needs_dual_bank_window(const MvaInfo& info);

// `file` is the file `info` was parsed from. `ctx.dry_run` rules the
// protocol steps; `options` the decisions (the flash job fills both from the
// same options).
Result<FlashResult> flash_image(const FlashContext& ctx, ReportPipe& device, const MvaInfo& info,
                                ByteView file, const FlashOptions& options);
Result<FlashResult> flash_image(const FlashContext& ctx, const OpenUsbDevice& device, const MvaInfo& info,
                                ByteView file, const FlashOptions& options);

}  // namespace tonvexa
