// The raw USB commands: a device named by bus and address is opened as any
// kind of device, used for one exchange and closed again before the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "usb/boot.hpp"
#include "usb/device_info.hpp"

namespace tonvexa {

// The HID report descriptor (at most 512 bytes).
Result<Bytes> read_report_descriptor(std::uint8_t bus, std::uint8_t address);

// One report of `kind` ("input", "output", "feature"): 1 byte asked for a
// len of 0, else at most 4096.
Result<Bytes> get_report(std::uint8_t bus, std::uint8_t address, const std::string& kind, std::uint64_t len);

// Sends `data` (at most 4096 bytes) zero-padded to pad_to, which is clamped
// to max(data size, 1) .. 4096; answers the bytes transferred.
Result<std::uint64_t> send_report(std::uint8_t bus, std::uint8_t address, const std::string& kind, ByteView data,
                                  std::uint64_t pad_to);

// The reset-to-boot exchange; its transfer failures are inside the result.
// Only opening the device can fail.
Result<ResetToBootResult> reset_to_boot(std::uint8_t bus, std::uint8_t address, std::uint64_t payload_len);

// Waits for the boot loader 0000:2244 (whatever vendor ID the page named).
// A stop request ends the wait early, with the boot loader remembered so far.
Result<std::optional<UsbDeviceInfo>> wait_for_boot(const std::vector<std::string>& known, std::uint64_t timeout_ms,
                                                   std::stop_token stop = {});

}  // namespace tonvexa
