#include "proto/flash_job.hpp"

#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "mva/file_read.hpp"
#include "mva/mini_mva.hpp"
#include "mva/mva.hpp"
#include "proto/protocol.hpp"
#include "usb/boot.hpp"
#include "usb/device_info.hpp"
#include "usb/open_device.hpp"

namespace tonvexa {
namespace {

void job_line(const AppHandlePtr& app, LogLevel level, std::string msg) {
    emit_ignoring_failure(app, "flash-log",
                          write_flash_log_json(FlashLog{std::string(log_level_text(level)), std::move(msg)}));
}

// Everything about the image that can refuse it, checked before any device
// is touched: a refusal after the reset would leave the controller stuck in
// its boot loader for an image that was never going to be written. The
// errors are the engine's own texts.
Result<void> check_image(const MvaInfo& info, ByteView file, const FlashOptions& options) {
    if (auto crc = check_image_crc(info); !crc) return crc;
    // In a dry run and with ignore_flags FlashBoot is always due, so with
    // allow_flashboot the engine certainly builds the mini-MVA; one that
    // cannot be built is known to fail now.
    if (options.allow_flashboot && (options.dry_run || options.ignore_flags)) {
        if (auto mini = build_flashboot_mini_mva(info, file); !mini) return fail(std::move(mini.error()));
    }
    return {};
}

// One reset-and-wait at a time in this process: a second job's wait must not
// take the boot loader that the first job's reset brought. The second job
// lists the bus once the first one's wait has ended, so that boot loader is
// among those it excludes.
std::mutex& reset_wait_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Resets the controller at bus/address into its boot loader and waits for
// the boot loader; the record of the boot loader to flash. `before` holds the
// locations of the boot loaders attached before the reset: another
// controller's, never taken for this one.
Result<UsbDeviceInfo> reset_and_wait(const AppHandlePtr& app, const CancelFlagPtr& cancel, std::uint8_t bus,
                                     std::uint8_t address, const std::vector<std::string>& before) {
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
    // A cancel (the user's, or the program closing) ends the wait at once
    // instead of after the whole time-out; the controller is left in its
    // boot loader and nothing is written.
    std::stop_source cancelled;
    std::jthread watch([&cancel, &cancelled](const std::stop_token& done) {
        while (!done.stop_requested()) {
            if (cancel->is_set()) {
                cancelled.request_stop();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto found = wait_for_boot_device(known, kBootWaitTimeoutMs, before, cancelled.get_token());
    watch.request_stop();
    watch.join();
    if (!found) return fail(std::move(found.error()));
    if (cancel->is_set()) return fail(std::string(kUploadCancelled));
    if (!*found) return fail("Timeout: không thấy bootloader 0000:2244 sau khi reset.");
    return std::move(**found);
}

// Finds the controller at bus/address and brings it into its boot loader
// (no reset when it is there already); the record of the boot loader.
Result<UsbDeviceInfo> boot_loader_for(const AppHandlePtr& app, const CancelFlagPtr& cancel, std::uint8_t bus,
                                      std::uint8_t address) {
    const std::lock_guard lock(reset_wait_mutex());
    auto devices = list_devices();
    if (!devices) return fail(std::move(devices.error()));
    for (const auto& device : *devices) {
        if (device.bus != bus || device.address != address) continue;
        if (is_boot_loader_device(device.vendor_id, device.product_id)) {
            job_line(app, LogLevel::Info, "Chip đã ở Boot mode (0000:2244) — bỏ qua reset");
            return device;
        }
        break;
    }
    return reset_and_wait(app, cancel, bus, address, boot_loader_locations(*devices));
}

}  // namespace

Result<FlashResult> run_flash_job(AppHandlePtr app, std::string path, CancelFlagPtr cancel,
                                  FlashOptions options, std::uint8_t bus, std::uint8_t address) {
    auto file = read_whole_file(path);
    if (!file) return fail(std::move(file.error()));
    auto info = parse_mva(*file);
    if (!info) return fail(std::move(info.error()));

    if (auto checked = check_image(*info, *file, options); !checked) return fail(std::move(checked.error()));

    auto boot = boot_loader_for(app, cancel, bus, address);
    if (!boot) return fail(std::move(boot.error()));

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
