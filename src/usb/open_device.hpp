// Opening a raw USB device by bus and address, and the three HID class
// requests: GET_REPORT, SET_REPORT and the HID report descriptor. Every
// request addresses the chosen interface with report ID 0. When the kernel's
// HID driver has a hidraw node for that interface the requests go through
// the node (the driver stays bound); otherwise over the control pipe, each
// timing out after 2000 ms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <libusb-1.0/libusb.h>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "usb/device_info.hpp"
#include "usb/device_turn.hpp"

namespace tonvexa {

// The kind of device the caller of open_usb_device expects.
enum class DeviceKind : std::uint8_t {
    Any = 0,   // every device
    Sdk = 1,   // 8888:*, a controller in normal mode
    Boot = 2,  // 0000:2244, the boot loader
};

// HID report type, carried in the high byte of wValue.
enum class ReportKind : std::uint8_t {
    Input = 1,
    Output = 2,
    Feature = 3,
};

inline constexpr unsigned kControlTimeoutMs = 2000;
inline constexpr std::size_t kReportDescriptorMax = 512;

// "Any", "Sdk" or "Boot".
std::string_view format_device_kind(DeviceKind kind);

// Whether a described device is of the expected kind.
bool device_kind_matches(DeviceKind kind, const UsbDeviceInfo& info);

// "input" -> Input, "output" -> Output, "feature" -> Feature (exact,
// case-sensitive); anything else: "report type không hợp lệ: {}".
Result<ReportKind> parse_report_kind(std::string_view text);

// An open raw USB device with one owner. Destroying it closes the hidraw
// node or releases the claimed interface (libusb re-attaches a kernel driver
// it detached for the claim), closes the handle, and gives up the device's
// turn (device_turn.hpp). Move-only; not used from two threads at once.
class OpenUsbDevice {
public:
    OpenUsbDevice(libusb_device_handle* handle, bool claimed, std::uint16_t interface, int hidraw_fd = -1,
                  DeviceTurn turn = {}) noexcept
        : handle_(handle), claimed_(claimed), interface_(interface), hidraw_fd_(hidraw_fd),
          turn_(std::move(turn)) {}
    OpenUsbDevice(OpenUsbDevice&& other) noexcept;
    OpenUsbDevice& operator=(OpenUsbDevice&& other) noexcept;
    OpenUsbDevice(const OpenUsbDevice&) = delete;
    OpenUsbDevice& operator=(const OpenUsbDevice&) = delete;
    ~OpenUsbDevice();

    libusb_device_handle* handle() const noexcept { return handle_; }
    // Whether libusb_claim_interface succeeded for interface().
    bool claimed() const noexcept { return claimed_; }
    // The interface chosen at opening: the device's HID interface, else 0.
    // wIndex of every request.
    std::uint16_t interface() const noexcept { return interface_; }
    // The open hidraw node of that interface that carries the requests, or
    // -1 when they go over the control pipe.
    int hidraw_fd() const noexcept { return hidraw_fd_; }

private:
    void reset() noexcept;

    libusb_device_handle* handle_ = nullptr;
    bool claimed_ = false;
    std::uint16_t interface_ = 0;
    int hidraw_fd_ = -1;
    DeviceTurn turn_;
};

// Opens the device at bus/address after checking that it is of `kind`, and
// chooses its first HID-class interface (interface 0 when it has none).
// When that interface has a hidraw node, the node is opened and nothing is
// claimed; otherwise the interface is claimed (a failed claim does not fail
// the open; a kernel driver bound without a hidraw node is detached for the
// claim and re-attached when the device is released). Overlapping openings
// of one device wait for each other (device_turn.hpp). Errors:
//   the USB error text alone (device list unavailable),
//   "không tìm thấy thiết bị tại bus {} address {}",
//   "không đọc được descriptor",
//   "sai loại thiết bị: {} {:04X}:{:04X} (cần {}). SDK = 8888:*, Boot = 0000:2244.",
//   "mở thiết bị lỗi: {}" (also with "Resource busy" when the device's turn
//   did not come, and with the hidraw node's error when it cannot be opened).
Result<OpenUsbDevice> open_usb_device(std::uint8_t bus, std::uint8_t address, DeviceKind kind);

// GET_REPORT of `length` bytes (at most 65535): the bytes the device sent.
Result<Bytes> control_get_report(const OpenUsbDevice& device, std::uint8_t report_type,
                                 std::size_t length);

// SET_REPORT with `data` (at most 65535 bytes): the number of bytes sent.
Result<std::size_t> control_set_report(const OpenUsbDevice& device, std::uint8_t report_type,
                                       ByteView data);

// The HID report descriptor of the interface, at most 512 bytes.
Result<Bytes> control_get_report_descriptor(const OpenUsbDevice& device);

}  // namespace tonvexa
