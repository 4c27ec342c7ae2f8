#include "usb/hidraw.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sys/ioctl.h>

#include <libusb-1.0/libusb.h>
#include <linux/hidraw.h>

#include "usb/device_info.hpp"

namespace tonvexa {
namespace {

namespace fs = std::filesystem;

// The first line of a sysfs attribute as a number in `base`.
std::optional<unsigned> read_number(const fs::path& path, int base) {
    std::ifstream in(path);
    std::string text;
    if (!in || !std::getline(in, text)) return std::nullopt;
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    if (ec != std::errc() || ptr == text.data()) return std::nullopt;
    return value;
}

// The hidraw ioctls take the report in a buffer whose byte 0 is the report
// ID; for report ID 0 the driver sends the bytes after it and counts the ID
// byte in its answer.
constexpr std::size_t kMaxHidrawBuffer = (1u << _IOC_SIZEBITS) - 1;

Result<unsigned long> get_request(std::uint8_t report_type, std::size_t size) {
    switch (report_type) {
        case 1: return HIDIOCGINPUT(size);
        case 2: return HIDIOCGOUTPUT(size);
        case 3: return HIDIOCGFEATURE(size);
        default: return fail(usb_error_text(LIBUSB_ERROR_INVALID_PARAM));
    }
}

Result<unsigned long> set_request(std::uint8_t report_type, std::size_t size) {
    switch (report_type) {
        case 1: return HIDIOCSINPUT(size);
        case 2: return HIDIOCSOUTPUT(size);
        case 3: return HIDIOCSFEATURE(size);
        default: return fail(usb_error_text(LIBUSB_ERROR_INVALID_PARAM));
    }
}

int ioctl_retrying(int fd, unsigned long request, void* arg) {
    int r = 0;
    do {
        r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

std::optional<std::string> find_hidraw_node(std::uint8_t bus, std::uint8_t address, std::uint16_t interface) {
    // /sys/class/hidraw/hidrawN/device is the HID device; its parent is the
    // USB interface, and that one's parent the USB device.
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator("/sys/class/hidraw", ec)) {
        const fs::path hid = entry.path() / "device";
        const fs::path usb_interface = hid / "..";
        const fs::path usb_device = hid / ".." / "..";
        if (read_number(usb_device / "busnum", 10) != bus) continue;
        if (read_number(usb_device / "devnum", 10) != address) continue;
        if (read_number(usb_interface / "bInterfaceNumber", 16) != interface) continue;
        return "/dev/" + entry.path().filename().string();
    }
    return std::nullopt;
}

int libusb_code_of_errno(int error) {
    switch (error) {
        case EIO:
        case EPROTO:
        case EILSEQ:
        case ETIME:
        case ECOMM:
        case ENOSR: return LIBUSB_ERROR_IO;
        case EINVAL: return LIBUSB_ERROR_INVALID_PARAM;
        case EACCES:
        case EPERM: return LIBUSB_ERROR_ACCESS;
        case ENODEV:
        case ESHUTDOWN:
        case ENXIO: return LIBUSB_ERROR_NO_DEVICE;
        case ENOENT: return LIBUSB_ERROR_NOT_FOUND;
        case EBUSY: return LIBUSB_ERROR_BUSY;
        case ETIMEDOUT: return LIBUSB_ERROR_TIMEOUT;
        case EOVERFLOW: return LIBUSB_ERROR_OVERFLOW;
        case EPIPE: return LIBUSB_ERROR_PIPE;
        case EINTR: return LIBUSB_ERROR_INTERRUPTED;
        case ENOMEM: return LIBUSB_ERROR_NO_MEM;
        case ENOTTY:
        case EOPNOTSUPP:
        case ENOSYS: return LIBUSB_ERROR_NOT_SUPPORTED;
        default: return LIBUSB_ERROR_OTHER;
    }
}

Result<Bytes> hidraw_get_report(int fd, std::uint8_t report_type, std::size_t length) {
    if (fd < 0 || length >= kMaxHidrawBuffer) return fail(usb_error_text(LIBUSB_ERROR_INVALID_PARAM));
    Bytes buf(length + 1, 0);  // byte 0: report ID 0
    auto request = get_request(report_type, buf.size());
    if (!request) return fail(request.error());
    const int r = ioctl_retrying(fd, *request, buf.data());
    if (r < 0) return fail(usb_error_text(libusb_code_of_errno(errno)));
    const std::size_t n = std::min(r > 0 ? static_cast<std::size_t>(r) - 1 : 0, length);
    return Bytes(buf.begin() + 1, buf.begin() + 1 + static_cast<std::ptrdiff_t>(n));
}

Result<std::size_t> hidraw_set_report(int fd, std::uint8_t report_type, ByteView data) {
    if (fd < 0 || data.size() >= kMaxHidrawBuffer) return fail(usb_error_text(LIBUSB_ERROR_INVALID_PARAM));
    Bytes buf(data.size() + 1, 0);
    std::copy(data.begin(), data.end(), buf.begin() + 1);
    auto request = set_request(report_type, buf.size());
    if (!request) return fail(request.error());
    const int r = ioctl_retrying(fd, *request, buf.data());
    if (r < 0) return fail(usb_error_text(libusb_code_of_errno(errno)));
    return std::min(r > 0 ? static_cast<std::size_t>(r) - 1 : 0, data.size());
}

Result<Bytes> hidraw_get_report_descriptor(int fd, std::size_t max) {
    int size = 0;
    if (ioctl_retrying(fd, HIDIOCGRDESCSIZE, &size) < 0) return fail(usb_error_text(libusb_code_of_errno(errno)));
    hidraw_report_descriptor desc{};
    desc.size = static_cast<__u32>(std::clamp<std::size_t>(static_cast<std::size_t>(std::max(size, 0)), 0,
                                                          std::min<std::size_t>(max, HID_MAX_DESCRIPTOR_SIZE)));
    if (ioctl_retrying(fd, HIDIOCGRDESC, &desc) < 0) return fail(usb_error_text(libusb_code_of_errno(errno)));
    return Bytes(desc.value, desc.value + desc.size);
}

}  // namespace tonvexa
