// The HID class requests through the kernel's hidraw node of a HID
// interface. While the kernel's HID driver is bound to the interface (every
// Linux desktop binds it), usbfs refuses class requests to it unless the
// driver is detached; hidraw lets the driver carry them instead, so the
// driver, its hidraw node and any HID connection on that node stay.
//
// The requests answer like their control-pipe forms: the bytes of the
// report without the report ID byte, the number of report bytes sent, the
// descriptor cut to 512 bytes; failures as the USB error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace tonvexa {

// The /dev/hidrawN node of interface `interface` of the USB device at
// bus/address, found through sysfs; none when that interface has no hidraw
// node (no HID driver bound, or not a HID interface).
std::optional<std::string> find_hidraw_node(std::uint8_t bus, std::uint8_t address, std::uint16_t interface);

// The libusb error code that a failed usbfs or hidraw call with this errno
// stands for (as libusb maps them on Linux).
int libusb_code_of_errno(int error);

// GET_REPORT of report ID 0, `length` bytes at most (type 1..3).
Result<Bytes> hidraw_get_report(int fd, std::uint8_t report_type, std::size_t length);
// SET_REPORT of report ID 0 with `data` (type 1..3): the report bytes sent.
Result<std::size_t> hidraw_set_report(int fd, std::uint8_t report_type, ByteView data);
// The report descriptor the driver holds, at most `max` bytes.
Result<Bytes> hidraw_get_report_descriptor(int fd, std::size_t max);

}  // namespace tonvexa
