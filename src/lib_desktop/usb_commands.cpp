#include "lib_desktop/usb_commands.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "usb/open_device.hpp"

namespace tonvexa {

namespace {

// Each command opens the device for itself; the OpenUsbDevice closes it when
// the command's scope ends, on every path.
Result<OpenUsbDevice> open_any(std::uint8_t bus, std::uint8_t address) {
    return open_usb_device(bus, address, DeviceKind::Any);
}

}  // namespace

Result<Bytes> read_report_descriptor(std::uint8_t bus, std::uint8_t address) {
    auto device = open_any(bus, address);
    if (!device) return fail(device.error());
    return control_get_report_descriptor(*device);
}

Result<Bytes> get_report(std::uint8_t bus, std::uint8_t address, const std::string& kind, std::uint64_t len) {
    auto device = open_any(bus, address);
    if (!device) return fail(device.error());
    auto type = parse_report_kind(kind);
    if (!type) return fail(type.error());
    const std::size_t n = len == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(len, kReportMaxLen));
    return control_get_report(*device, static_cast<std::uint8_t>(*type), n);
}

Result<std::uint64_t> send_report(std::uint8_t bus, std::uint8_t address, const std::string& kind, ByteView data,
                                  std::uint64_t pad_to) {
    auto device = open_any(bus, address);
    if (!device) return fail(device.error());
    if (data.size() > kReportMaxLen) return fail(format("payload {} byte vượt quá {}", data.size(), kReportMaxLen));
    const std::uint64_t floor = std::max<std::uint64_t>(data.size(), 1);
    const std::size_t size = static_cast<std::size_t>(std::clamp<std::uint64_t>(pad_to, floor, kReportMaxLen));
    Bytes report(size, 0);
    std::copy(data.begin(), data.end(), report.begin());
    auto type = parse_report_kind(kind);
    if (!type) return fail(type.error());
    auto sent = control_set_report(*device, static_cast<std::uint8_t>(*type), report);
    if (!sent) return fail(sent.error());
    return static_cast<std::uint64_t>(*sent);
}

Result<ResetToBootResult> reset_to_boot(std::uint8_t bus, std::uint8_t address, std::uint64_t payload_len) {
    auto device = open_any(bus, address);
    if (!device) return fail(device.error());
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(payload_len, kReportMaxLen));
    return request_reset_to_boot(*device, len);
}

Result<std::optional<UsbDeviceInfo>> wait_for_boot(const std::vector<std::string>& known, std::uint64_t timeout_ms,
                                                   std::stop_token stop) {
    return wait_for_boot_device(known, timeout_ms, {}, std::move(stop));
}

}  // namespace tonvexa
