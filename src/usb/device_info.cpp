#include "usb/device_info.hpp"

#include <array>
#include <mutex>
#include <string_view>

#include "common/text.hpp"
#include "usb/device_list.hpp"

namespace tonvexa {
namespace {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (b0 < 0x80) {
            ++i;
            continue;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            cp = b0 & 0x0F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            cp = b0 & 0x07;
        } else {
            return false;
        }
        if (i + len > text.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
            return false;
        }
        i += len;
    }
    return true;
}

// String descriptor `index` as text; empty for index 0, a failed read or
// bytes that are not UTF-8.
std::string read_string(libusb_device_handle* handle, std::uint8_t index) {
    if (index == 0) return {};
    std::array<unsigned char, 255> buf{};
    const int n = libusb_get_string_descriptor_ascii(handle, index, buf.data(),
                                                     static_cast<int>(buf.size()));
    if (n < 0) return {};
    std::string text(reinterpret_cast<const char*>(buf.data()),
                     static_cast<std::size_t>(n) < buf.size() ? static_cast<std::size_t>(n) : buf.size());
    if (!valid_utf8(text)) return {};
    return text;
}

// Every alternate setting of every interface of the active configuration.
std::vector<UsbInterfaceInfo> read_interfaces(libusb_device* device) {
    std::vector<UsbInterfaceInfo> out;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS || config == nullptr) {
        return out;
    }
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& iface = config->interface[i];
        if (iface.num_altsetting <= 0 || iface.altsetting == nullptr) continue;
        const std::uint8_t number = iface.altsetting[0].bInterfaceNumber;
        for (int a = 0; a < iface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = iface.altsetting[a];
            out.push_back(UsbInterfaceInfo{
                .number = number,
                .class_code = alt.bInterfaceClass,
                .subclass = alt.bInterfaceSubClass,
                .protocol = alt.bInterfaceProtocol,
                .endpoints = alt.bNumEndpoints,
            });
        }
    }
    libusb_free_config_descriptor(config);
    return out;
}

}  // namespace

void to_json(Json& out, const UsbInterfaceInfo& info) {
    out = Json::object();
    out["number"] = info.number;
    out["class"] = info.class_code;
    out["subclass"] = info.subclass;
    out["protocol"] = info.protocol;
    out["endpoints"] = info.endpoints;
}

void to_json(Json& out, const UsbDeviceInfo& info) {
    out = Json::object();
    out["bus"] = info.bus;
    out["address"] = info.address;
    out["vendor_id"] = info.vendor_id;
    out["product_id"] = info.product_id;
    out["manufacturer"] = info.manufacturer;
    out["product"] = info.product;
    out["serial"] = info.serial;
    Json interfaces = Json::array();
    for (const auto& iface : info.interfaces) interfaces.push_back(Json(iface));
    out["interfaces"] = std::move(interfaces);
    out["hid_interface"] = json_optional(info.hid_interface);
    out["hid_control_only"] = info.hid_control_only;
}

bool is_sdk_device(std::uint16_t vendor_id, std::uint16_t /*product_id*/) {
    return vendor_id == kSdkVendorId;
}

bool is_boot_loader_device(std::uint16_t vendor_id, std::uint16_t product_id) {
    return vendor_id == kBootVendorId && product_id == kBootProductId;
}

bool is_controller_device(std::uint16_t vendor_id, std::uint16_t product_id) {
    return is_sdk_device(vendor_id, product_id) || is_boot_loader_device(vendor_id, product_id);
}

std::string usb_error_text(int code) {
    switch (code) {
        case LIBUSB_ERROR_IO: return "Input/Output Error";
        case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
        case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
        case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
        case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
        case LIBUSB_ERROR_BUSY: return "Resource busy";
        case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
        case LIBUSB_ERROR_OVERFLOW: return "Overflow";
        case LIBUSB_ERROR_PIPE: return "Pipe error";
        case LIBUSB_ERROR_INTERRUPTED: return "System call interrupted (perhaps due to signal)";
        case LIBUSB_ERROR_NO_MEM: return "Insufficient memory";
        case LIBUSB_ERROR_NOT_SUPPORTED: return "Operation not supported or unimplemented on this platform";
        default: return "Other error";
    }
}

Result<void> ensure_usb_started() {
    // The default context lives until the process ends; libusb_exit is never
    // called, so every thread can use it at any time after this returns.
    static std::once_flag once;
    static int status = LIBUSB_SUCCESS;
    std::call_once(once, [] { status = libusb_init(nullptr); });
    if (status != LIBUSB_SUCCESS) {
        return fail(format("khởi động thư viện USB lỗi: {}", usb_error_text(status)));
    }
    return {};
}

Result<UsbDeviceList> UsbDeviceList::get() {
    if (auto started = ensure_usb_started(); !started) return fail(started.error());
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &list);
    if (count < 0) return fail(usb_error_text(static_cast<int>(count)));
    return UsbDeviceList(list, static_cast<std::size_t>(count));
}

std::optional<UsbDeviceInfo> describe_usb_device(libusb_device* device) {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(device, &desc) != LIBUSB_SUCCESS) return std::nullopt;

    UsbDeviceInfo info;
    info.vendor_id = desc.idVendor;
    info.product_id = desc.idProduct;

    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) == LIBUSB_SUCCESS && handle != nullptr) {
        info.manufacturer = read_string(handle, desc.iManufacturer);
        info.product = read_string(handle, desc.iProduct);
        info.serial = read_string(handle, desc.iSerialNumber);
    } else {
        handle = nullptr;
    }

    info.interfaces = read_interfaces(device);
    for (const auto& iface : info.interfaces) {
        if (iface.class_code == LIBUSB_CLASS_HID) {
            info.hid_interface = iface.number;
            info.hid_control_only = iface.endpoints == 0;
            break;
        }
    }

    info.bus = libusb_get_bus_number(device);
    info.address = libusb_get_device_address(device);

    if (handle != nullptr) libusb_close(handle);
    return info;
}

Result<std::vector<UsbDeviceInfo>> list_devices() {
    Result<UsbDeviceList> list = UsbDeviceList::get();
    if (!list) return fail(list.error());

    std::vector<UsbDeviceInfo> out;
    for (libusb_device* device : list->devices()) {
        // The device descriptor is cached by libusb; only controllers are
        // opened for their strings.
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(device, &desc) != LIBUSB_SUCCESS ||
            !is_controller_device(desc.idVendor, desc.idProduct)) {
            continue;
        }
        if (std::optional<UsbDeviceInfo> info = describe_usb_device(device)) out.push_back(std::move(*info));
    }
    return out;
}

}  // namespace tonvexa
