// Discovery and description of raw USB devices through libusb's default
// context: the records of the attached controllers, read from their device,
// configuration and string descriptors, and the texts of libusb's error codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <libusb-1.0/libusb.h>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tonvexa {

// One alternate setting of one interface of the active configuration.
struct UsbInterfaceInfo {
    std::uint8_t number = 0;  // bInterfaceNumber of the interface's first alternate setting
    std::uint8_t class_code = 0;  // written as "class"
    std::uint8_t subclass = 0;
    std::uint8_t protocol = 0;
    std::uint64_t endpoints = 0;  // bNumEndpoints of this alternate setting

    bool operator==(const UsbInterfaceInfo&) const = default;
};

// One USB device as the page and the flash job see it.
struct UsbDeviceInfo {
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::string manufacturer;  // empty when not read
    std::string product;       // empty when not read
    std::string serial;        // empty when not read
    std::vector<UsbInterfaceInfo> interfaces;  // every alternate setting, in descriptor order
    std::optional<std::uint8_t> hid_interface;  // number of the first HID-class entry
    bool hid_control_only = false;  // that first HID entry has no endpoints

    bool operator==(const UsbDeviceInfo&) const = default;
};

// JSON objects with the members in the order above ("class" for class_code,
// hid_interface null when absent). Found by nlohmann's to_json lookup, so
// `Json(info)` and `Json(std::vector<UsbDeviceInfo>{...})` work as well.
void to_json(Json& out, const UsbInterfaceInfo& info);
void to_json(Json& out, const UsbDeviceInfo& info);

// Recognition of a controller: 8888:* in its normal (SDK) mode, 0000:2244 as
// its USB boot loader.
inline constexpr std::uint16_t kSdkVendorId = 0x8888;
inline constexpr std::uint16_t kBootVendorId = 0x0000;
inline constexpr std::uint16_t kBootProductId = 0x2244;

bool is_sdk_device(std::uint16_t vendor_id, std::uint16_t product_id);
bool is_boot_loader_device(std::uint16_t vendor_id, std::uint16_t product_id);
bool is_controller_device(std::uint16_t vendor_id, std::uint16_t product_id);

// The text of a (negative) libusb error code: "Pipe error", "Operation timed
// out", ...; every code outside -1..-12 is "Other error".
std::string usb_error_text(int code);

// Starts libusb's default context once per process (whichever thread comes
// first); later calls return the outcome of that one start. A failed start
// stays failed for the life of the process.
Result<void> ensure_usb_started();

// Describes one device of a libusb device list (the caller holds a reference
// on it). Opens and closes the device to read its strings; claims nothing.
// None when the device descriptor cannot be read.
std::optional<UsbDeviceInfo> describe_usb_device(libusb_device* device);

// The attached controllers (SDK mode and boot loader), in libusb's
// enumeration order. Every attached device is described on the way.
Result<std::vector<UsbDeviceInfo>> list_devices();

}  // namespace tonvexa
