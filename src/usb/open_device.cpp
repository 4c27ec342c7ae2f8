#include "usb/open_device.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unistd.h>
#include <utility>

#include "common/text.hpp"
#include "usb/device_list.hpp"
#include "usb/hidraw.hpp"

namespace tonvexa {
namespace {

// bmRequestType of the three requests.
constexpr std::uint8_t kGetReportRequestType = 0xA1;      // device to host, class, interface
constexpr std::uint8_t kSetReportRequestType = 0x21;      // host to device, class, interface
constexpr std::uint8_t kGetDescriptorRequestType = 0x81;  // device to host, standard, interface
constexpr std::uint8_t kHidGetReport = 0x01;
constexpr std::uint8_t kHidSetReport = 0x09;
constexpr std::uint16_t kHidReportDescriptorValue = 0x2200;  // type 0x22, index 0
constexpr std::size_t kMaxControlLength = std::numeric_limits<std::uint16_t>::max();

// wValue of GET_REPORT/SET_REPORT: the report type in the high byte, report
// ID 0 in the low byte.
std::uint16_t report_value(std::uint8_t report_type) {
    return static_cast<std::uint16_t>(report_type << 8);
}

// A synchronous control transfer into a zero-filled buffer of `length`
// bytes; the bytes the device sent.
Result<Bytes> control_in(const OpenUsbDevice& device, std::uint8_t request_type, std::uint8_t request,
                         std::uint16_t value, std::size_t length) {
    if (device.handle() == nullptr || length > kMaxControlLength) {
        return fail(usb_error_text(LIBUSB_ERROR_INVALID_PARAM));
    }
    Bytes buf(length, 0);
    const int n = libusb_control_transfer(device.handle(), request_type, request, value,
                                          device.interface(), buf.data(),
                                          static_cast<std::uint16_t>(length), kControlTimeoutMs);
    if (n < 0) return fail(usb_error_text(n));
    buf.resize(std::min(static_cast<std::size_t>(n), length));
    return buf;
}

}  // namespace

std::string_view format_device_kind(DeviceKind kind) {
    switch (kind) {
        case DeviceKind::Any: return "Any";
        case DeviceKind::Sdk: return "Sdk";
        case DeviceKind::Boot: return "Boot";
    }
    return "Any";
}

bool device_kind_matches(DeviceKind kind, const UsbDeviceInfo& info) {
    switch (kind) {
        case DeviceKind::Any: return true;
        case DeviceKind::Sdk: return is_sdk_device(info.vendor_id, info.product_id);
        case DeviceKind::Boot: return is_boot_loader_device(info.vendor_id, info.product_id);
    }
    return false;
}

Result<ReportKind> parse_report_kind(std::string_view text) {
    if (text == "input") return ReportKind::Input;
    if (text == "output") return ReportKind::Output;
    if (text == "feature") return ReportKind::Feature;
    return fail(format("report type không hợp lệ: {}", text));
}

OpenUsbDevice::OpenUsbDevice(OpenUsbDevice&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      claimed_(std::exchange(other.claimed_, false)),
      interface_(other.interface_),
      hidraw_fd_(std::exchange(other.hidraw_fd_, -1)),
      turn_(std::move(other.turn_)) {}

OpenUsbDevice& OpenUsbDevice::operator=(OpenUsbDevice&& other) noexcept {
    if (this != &other) {
        reset();
        handle_ = std::exchange(other.handle_, nullptr);
        claimed_ = std::exchange(other.claimed_, false);
        interface_ = other.interface_;
        hidraw_fd_ = std::exchange(other.hidraw_fd_, -1);
        turn_ = std::move(other.turn_);
    }
    return *this;
}

OpenUsbDevice::~OpenUsbDevice() { reset(); }

void OpenUsbDevice::reset() noexcept {
    if (hidraw_fd_ >= 0) ::close(hidraw_fd_);
    hidraw_fd_ = -1;
    if (handle_ != nullptr) {
        if (claimed_) libusb_release_interface(handle_, interface_);
        libusb_close(handle_);
    }
    handle_ = nullptr;
    claimed_ = false;
    turn_.release();
}

Result<OpenUsbDevice> open_usb_device(std::uint8_t bus, std::uint8_t address, DeviceKind kind) {
    Result<UsbDeviceList> list = UsbDeviceList::get();
    if (!list) return fail(list.error());

    libusb_device* found = nullptr;
    for (libusb_device* device : list->devices()) {
        if (libusb_get_bus_number(device) == bus && libusb_get_device_address(device) == address) {
            found = device;
            break;
        }
    }
    if (found == nullptr) {
        return fail(format("không tìm thấy thiết bị tại bus {} address {}", bus, address));
    }

    const std::optional<UsbDeviceInfo> info = describe_usb_device(found);
    if (!info) return fail("không đọc được descriptor");

    if (!device_kind_matches(kind, *info)) {
        return fail(format("sai loại thiết bị: {} {:04X}:{:04X} (cần {}). SDK = 8888:*, Boot = 0000:2244.",
                           info->product.empty() ? std::string("(không tên)") : info->product,
                           info->vendor_id, info->product_id, format_device_kind(kind)));
    }

    const std::uint16_t interface = info->hid_interface.value_or(0);

    // One exchange with the device at a time: wait for the one before.
    Result<DeviceTurn> turn = DeviceTurn::take(bus, address);
    if (!turn) return fail(format("mở thiết bị lỗi: {}", turn.error()));

    libusb_device_handle* handle = nullptr;
    if (const int rc = libusb_open(found, &handle); rc != LIBUSB_SUCCESS) {
        return fail(format("mở thiết bị lỗi: {}", usb_error_text(rc)));
    }

    // The kernel's HID driver owns the interface and offers its requests
    // through a hidraw node: use it, and leave the driver (and whoever holds
    // the node) alone.
    if (info->hid_interface) {
        if (const auto node = find_hidraw_node(bus, address, interface)) {
            const int fd = ::open(node->c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) {
                const int error = errno;
                libusb_close(handle);
                return fail(format("mở thiết bị lỗi: {}", usb_error_text(libusb_code_of_errno(error))));
            }
            return OpenUsbDevice(handle, false, interface, fd, std::move(*turn));
        }
    }

    // No hidraw node: over the control pipe. usbfs only passes class
    // requests to an interface we have claimed; a kernel driver bound to it
    // anyway is detached for the claim and re-attached on release.
    // Platforms without the feature answer NOT_SUPPORTED, which changes
    // nothing.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    const bool claimed = libusb_claim_interface(handle, interface) == LIBUSB_SUCCESS;
    return OpenUsbDevice(handle, claimed, interface, -1, std::move(*turn));
}

Result<Bytes> control_get_report(const OpenUsbDevice& device, std::uint8_t report_type, std::size_t length) {
    if (device.hidraw_fd() >= 0) return hidraw_get_report(device.hidraw_fd(), report_type, length);
    return control_in(device, kGetReportRequestType, kHidGetReport, report_value(report_type), length);
}

Result<std::size_t> control_set_report(const OpenUsbDevice& device, std::uint8_t report_type, ByteView data) {
    if (device.hidraw_fd() >= 0) return hidraw_set_report(device.hidraw_fd(), report_type, data);
    if (device.handle() == nullptr || data.size() > kMaxControlLength) return fail(usb_error_text(LIBUSB_ERROR_INVALID_PARAM));
    // libusb does not write to an OUT buffer; it only takes a non-const pointer.
    auto* bytes = const_cast<unsigned char*>(data.data());
    const int n = libusb_control_transfer(device.handle(), kSetReportRequestType, kHidSetReport,
                                          report_value(report_type), device.interface(), bytes,
                                          static_cast<std::uint16_t>(data.size()), kControlTimeoutMs);
    if (n < 0) return fail(usb_error_text(n));
    return static_cast<std::size_t>(n);
}

Result<Bytes> control_get_report_descriptor(const OpenUsbDevice& device) {
    if (device.hidraw_fd() >= 0) return hidraw_get_report_descriptor(device.hidraw_fd(), kReportDescriptorMax);
    return control_in(device, kGetDescriptorRequestType, LIBUSB_REQUEST_GET_DESCRIPTOR,
                      kHidReportDescriptorValue, kReportDescriptorMax);
}

}  // namespace tonvexa
