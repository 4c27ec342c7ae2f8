#include "proto/flash_job.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "mva/file_read.hpp"
#include "mva/mva.hpp"
#include "usb/boot.hpp"
#include "usb/device_info.hpp"
#include "usb/open_device.hpp"

namespace tonvexa {
namespace {

void job_line(const AppHandlePtr& app, LogLevel level, std::string msg) {
    emit_ignoring_failure(app, "flash-log",
                          write_flash_log_json(FlashLog{std::string(log_level_text(level)), std::move(msg)}));
}

// Resets the controller at bus/address into its boot loader and waits for
// the boot loader; the record of the boot loader to flash.
Result<UsbDeviceInfo> reset_and_wait(const AppHandlePtr& app, std::uint8_t bus, std::uint8_t address) {
    const std::vector<std::string> known{location_text(bus, address)};
    auto controller = open_usb_device(bus, address, DeviceKind::Sdk);
    if (!controller) return fail(std::move(controller.error()));
    const ResetToBootResult reset = request_reset_to_boot(*controller, kResetPayloadLen);
    if (reset.ack) {
        job_line(app, LogLevel::Info, "ACK 0x55 — chờ Unnamed Device 0000:2244…");
    } else {
        job_line(app, LogLevel::Warn, "Không thấy ACK — vẫn chờ 0000:2244…");
    }
    // The controller stays open during the wait and is closed when it ends.
    auto found = wait_for_boot_device(known, kBootWaitTimeoutMs);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return fail("Timeout: không thấy bootloader 0000:2244 sau khi reset.");
    return std::move(**found);
}

}  // namespace

Result<FlashResult> run_flash_job(AppHandlePtr app, std::string path, CancelFlagPtr cancel,
                                  FlashOptions options, std::uint8_t bus, std::uint8_t address) {
    auto file = read_whole_file(path);
    if (!file) return fail(std::move(file.error()));
    auto info = parse_mva(*file);
    if (!info) return fail(std::move(info.error()));

    auto devices = list_devices();
    if (!devices) return fail(std::move(devices.error()));
    std::optional<UsbDeviceInfo> boot;
    for (const auto& device : *devices) {
        if (device.bus != bus || device.address != address) continue;
        if (is_boot_loader_device(device.vendor_id, device.product_id)) boot = device;
        break;
    }
    if (boot) {
        job_line(app, LogLevel::Info, "Chip đã ở Boot mode (0000:2244) — bỏ qua reset");
    } else {
        auto found = reset_and_wait(app, bus, address);
        if (!found) return fail(std::move(found.error()));
        boot = std::move(*found);
    }

    job_line(app, LogLevel::Info,
             format("Boot device: {} {:04X}:{:04X} bus {} addr {}",
                    boot->product.empty() ? "Unnamed Device" : boot->product, boot->vendor_id,
                    boot->product_id, boot->bus, boot->address));
    auto loader = open_usb_device(boot->bus, boot->address, DeviceKind::Boot);
    if (!loader) return fail(std::move(loader.error()));

    const FlashContext ctx{std::move(cancel), std::move(app), options.dry_run};
    return flash_image(ctx, *loader, *info, *file, options);
}

}  // namespace tonvexa
