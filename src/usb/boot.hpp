// Resetting a controller into its USB boot loader (0000:2244) and waiting for
// the boot loader to appear on the bus.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "usb/device_info.hpp"
#include "usb/open_device.hpp"

namespace tonvexa {

// Outcome of one reset-to-boot exchange; transfer failures are data here.
struct ResetToBootResult {
    std::uint64_t sent_len = 0;          // n: the report length sent and asked back
    bool set_ok = false;
    std::optional<std::string> set_err;  // USB error text of a failed SET_REPORT
    bool get_ok = false;
    std::optional<std::string> get_err;  // USB error text of a failed GET_REPORT
    Bytes resp_head;                     // first min(16, reply length) reply bytes
    bool ack = false;                    // reply byte 0 is 0x55

    bool operator==(const ResetToBootResult&) const = default;
};

void to_json(Json& out, const ResetToBootResult& result);

inline constexpr std::size_t kResetDefaultLen = 256;
inline constexpr std::size_t kReportMaxLen = 4096;

// The report length used for a requested payload length: 256 for 0, else the
// length capped at 4096.
std::size_t reset_report_length(std::size_t payload_len);

// Sends the feature report {0xAA, 0, ...} of reset_report_length(payload_len)
// bytes, asks the same length back (also when sending failed) and reports
// both transfers. Leaves the device open.
ResetToBootResult request_reset_to_boot(const OpenUsbDevice& device, std::size_t payload_len);

// The boot loaders (0000:2244) of `devices`, in their order.
std::vector<UsbDeviceInfo> keep_boot_loader_devices(std::vector<UsbDeviceInfo> devices);

// "{bus}:{address}" in decimal, e.g. "1:7": the form of the known list.
std::string location_text(std::uint8_t bus, std::uint8_t address);

// The location texts of the boot loaders among `devices`, in their order.
std::vector<std::string> boot_loader_locations(const std::vector<UsbDeviceInfo>& devices);

inline constexpr std::chrono::milliseconds kBootWaitFirstPause{400};
inline constexpr std::chrono::milliseconds kBootWaitPassPause{300};
inline constexpr std::chrono::milliseconds kBootWaitKnownAge{1500};

// The decision rule of the wait, one pass at a time, free of clocks and
// devices: a boot loader at a location not in the known list is taken at
// once; otherwise the first boot loader of a pass is remembered, and taken
// once 1.5 s have passed since the start.
//
// `excluded` names boot loaders that must never be the answer: those that
// were on the bus before the reset that the wait follows. They belong to
// other controllers, so they are neither taken nor remembered, whatever
// their age; a boot loader that the reset brought cannot sit at one of
// those locations while they are still attached.
class BootWaitTracker {
public:
    explicit BootWaitTracker(std::vector<std::string> known, std::vector<std::string> excluded = {})
        : known_(std::move(known)), excluded_(std::move(excluded)) {}

    // One pass over the controllers listed now, `elapsed` after the start of
    // the wait. Returns the answer when this pass decides it.
    std::optional<UsbDeviceInfo> pass(const std::vector<UsbDeviceInfo>& controllers,
                                      std::chrono::steady_clock::duration elapsed);

    // The boot loader remembered so far: the answer when the deadline comes.
    const std::optional<UsbDeviceInfo>& remembered() const { return remembered_; }

private:
    std::vector<std::string> known_;
    std::vector<std::string> excluded_;
    std::optional<UsbDeviceInfo> remembered_;
};

// Polls the attached devices (first after 400 ms, then every 300 ms) until a
// boot loader is found by the rule of BootWaitTracker or the deadline
// (start + timeout_ms) has passed; then the remembered boot loader, or none.
// Boot loaders at the `excluded` locations are passed over for the whole
// wait. Fails with the listing's error text when the devices cannot be
// listed. A stop request ends the pauses at once and the wait with the
// remembered boot loader, or none.
Result<std::optional<UsbDeviceInfo>> wait_for_boot_device(const std::vector<std::string>& known,
                                                          std::uint64_t timeout_ms,
                                                          const std::vector<std::string>& excluded = {},
                                                          std::stop_token stop = {});

}  // namespace tonvexa
