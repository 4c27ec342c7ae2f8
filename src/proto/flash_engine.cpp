#include "proto/flash_engine.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "common/text.hpp"
#include "mva/mini_mva.hpp"
#include "proto/section_upload.hpp"

namespace tonvexa {
namespace {

// The payload of a block when it lies wholly inside the file and holds at
// least `min_len` bytes; none otherwise.
std::optional<ByteView> usable_payload(const MvaBlock* block, ByteView file, std::uint64_t min_len) {
    if (block == nullptr) return std::nullopt;
    const std::uint64_t offset = block->payload_file_offset;
    const std::uint64_t len = block->payload_len;
    if (offset > file.size() || len > file.size() - offset) return std::nullopt;
    if (len < min_len) return std::nullopt;
    return file.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(len));
}

void info_line(const FlashContext& ctx, std::string msg) {
    log_flash_message_owned(ctx.app, LogLevel::Info, std::move(msg));
}

void warn_line(const FlashContext& ctx, std::string msg) {
    log_flash_message_owned(ctx.app, LogLevel::Warn, std::move(msg));
}

void wait_ms(std::uint64_t ms) { pause_for(std::chrono::milliseconds(ms)); }

// A header with its erase wait, then the section's bytes.
Result<void> write_section(const FlashContext& ctx, ReportPipe& device, FrameTag tag, const char* label,
                           ByteView data, std::uint32_t flash_addr) {
    auto header = send_section_header(ctx, device, tag, static_cast<std::uint32_t>(data.size()), flash_addr);
    if (!header) return header;
    return upload_section(ctx, device, label, data);
}

}  // namespace

Json write_flash_result_json(const FlashResult& result) {
    Json j = Json::object();
    j["flags"] = write_upload_flags_json(result.flags);
    j["basic"] = write_basic_payload_json(result.basic);
    j["wrote_flashboot"] = result.wrote_flashboot;
    j["wrote_code"] = result.wrote_code;
    j["wrote_const"] = result.wrote_const;
    j["wrote_config"] = result.wrote_config;
    j["skipped"] = Json::array();
    for (const auto& entry : result.skipped) j["skipped"].push_back(entry);
    return j;
}

Result<void> check_image_crc(const MvaInfo& info) {
    if (info.crc_ok) return {};
    return fail(format("CRC file MVA sai: tính 0x{:04X}, trong file 0x{:04X}", info.crc_computed, info.crc_stored));
}

bool needs_dual_bank_window(const MvaInfo& info) {
    if (!info.code_meta || !info.code_meta->dual_bank_marker) return false;
    const std::uint8_t marker = *info.code_meta->dual_bank_marker;
    return marker == 0x46 || marker == 0xFF;
}

Result<FlashResult> flash_image(const FlashContext& ctx, const OpenUsbDevice& device, const MvaInfo& info,
                                ByteView file, const FlashOptions& options) {
    UsbReportPipe pipe(device);
    return flash_image(ctx, pipe, info, file, options);
}

Result<FlashResult> flash_image(const FlashContext& ctx, ReportPipe& device, const MvaInfo& info,
                                ByteView file, const FlashOptions& options) {
    // 1. An image whose CRC is wrong is never written.
    if (auto crc = check_image_crc(info); !crc) return fail(std::move(crc.error()));

    // 2-3. The BASIC body, its warnings and its hex text.
    FlashResult result;
    result.basic = build_basic_payload(info);
    for (const auto& warning : result.basic.warnings) warn_line(ctx, warning);
    const ByteView body(result.basic.bytes);
    info_line(ctx, format("thân BASIC 56 byte: {}", hex_text(body)));

    // 4-5. First flag query, told to the page once.
    auto first = send_basic_command(ctx, device, body, "BASIC_CMD");
    if (!first) return fail(std::move(first.error()));
    UploadFlags flags = *first;
    emit_ignoring_failure(ctx.app, "upload-flags", write_upload_flags_json(flags));

    // 6. Early end: the controller says every flag byte is 0.
    const bool all_zero = std::all_of(flags.raw.begin(), flags.raw.end(), [](std::uint8_t b) { return b == 0; });
    if (!options.dry_run && !options.ignore_flags && all_zero) {
        warn_line(ctx, "Device says nothing needs upgrade (all flags 0)");
        result.flags = flags;
        result.skipped.push_back("tất cả (4 cờ đều 0)");
        return result;
    }

    const MvaBlock* code_block = first_block_of_type(info, mva_block_code);
    const MvaBlock* const_block = first_block_of_type(info, mva_block_const);
    const MvaBlock* config_block = first_block_of_type(info, mva_block_config);

    // 8. FlashBoot, the boot stage, only with allow_flashboot.
    if (options.ignore_flags || flags.flashboot || options.dry_run) {
        if (!options.allow_flashboot) {
            warn_line(ctx, "cờ FlashBoot bật nhưng allow_flashboot tắt — bỏ qua.");
            result.skipped.push_back("FlashBoot (allow_flashboot tắt)");
        } else {
            auto mini = build_flashboot_mini_mva(info, file);
            if (!mini) return fail(std::move(mini.error()));
            info_line(ctx, format("FlashBoot mini-MVA {} byte ({} raw + {} hdr + 4 CRC), CRC=0x{:04X}",
                                  mini->bytes.size(), mini->raw_len, mini->hdr_len, mini->crc));
            auto header = send_command_frame(ctx, device, FrameTag::Bootdat,
                                             build_basic_frame(FrameTag::Bootdat, body));
            if (!header) return fail(std::move(header.error()));
            info_line(ctx, format("chờ xoá flash {} ms", kFlashBootEraseMs));
            wait_ms(kFlashBootEraseMs);
            auto uploaded = upload_section(ctx, device, "FlashBoot", mini->bytes);
            if (!uploaded) return fail(std::move(uploaded.error()));
            result.wrote_flashboot = true;
            if (needs_dual_bank_window(info)) {
                info_line(ctx, format("chờ cửa sổ dual-bank {} ms", kDualBankWindowMs));
                wait_ms(kDualBankWindowMs);
            }
            auto post = send_basic_command(ctx, device, body, "Post-FlashBoot BASIC_CMD");
            if (!post) return fail(std::move(post.error()));
            flags = *post;
        }
    }
    result.flags = flags;

    // 9. Code, without its first 64 KiB (they travel in the mini-MVA).
    if (options.ignore_flags || flags.code || options.dry_run) {
        const auto payload = usable_payload(code_block, file, std::uint64_t{flashboot_region_size} + 1);
        if (!payload) {
            warn_line(ctx, "không có vùng Code để nạp");
            result.skipped.push_back("Code (không có dữ liệu)");
        } else {
            auto written = write_section(ctx, device, FrameTag::Codedata, "Code",
                                         payload->subspan(flashboot_region_size), 0);
            if (!written) return fail(std::move(written.error()));
            result.wrote_code = true;
        }
    } else {
        result.skipped.push_back("Code (cờ tắt)");
    }

    // 10-11. Const.
    auto pre_const = send_basic_command(ctx, device, body, "Pre-Const BASIC_CMD");
    if (!pre_const) return fail(std::move(pre_const.error()));
    if (options.ignore_flags || pre_const->konst || options.dry_run) {
        const auto payload = usable_payload(const_block, file, 1);
        if (!payload) {
            result.skipped.push_back("Const (không có dữ liệu)");
        } else {
            auto written = write_section(ctx, device, FrameTag::Constdat, "Const", *payload, result.basic.const_addr);
            if (!written) return fail(std::move(written.error()));
            result.wrote_const = true;
        }
    } else {
        result.skipped.push_back("Const (cờ tắt)");
    }

    // 12-13. Config.
    auto pre_config = send_basic_command(ctx, device, body, "Config BASIC_CMD");
    if (!pre_config) return fail(std::move(pre_config.error()));
    if (options.ignore_flags || pre_config->config || options.dry_run) {
        const auto payload = usable_payload(config_block, file, 1);
        if (!payload) {
            result.skipped.push_back("Config (không có dữ liệu)");
        } else {
            auto written =
                write_section(ctx, device, FrameTag::Cnfgdat, "Config", *payload, result.basic.config_addr);
            if (!written) return fail(std::move(written.error()));
            result.wrote_config = true;
        }
    } else {
        result.skipped.push_back("Config (cờ tắt)");
    }

    // 14-15. The finish frame; the controller reboots on it, so a failure of
    // that frame does not fail the flash.
    wait_ms(kFinishPauseMs);
    auto finished = send_command_frame(ctx, device, FrameTag::Upinfo, build_upinfo_frame(body));
    if (!finished) info_line(ctx, format("Finish cmd ignored (chip rebooting): {}", finished.error()));
    info_line(ctx, "Firmware upload complete - chip rebooting");
    return result;
}

}  // namespace tonvexa
