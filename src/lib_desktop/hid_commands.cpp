#include "lib_desktop/hid_commands.hpp"

#include <algorithm>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace tonvexa {

namespace {

// hidapi's texts are wide strings (UTF-32 on Linux).
std::string utf8(const wchar_t* w) {
    std::string out;
    if (w == nullptr) return out;
    for (; *w != L'\0'; ++w) {
        auto c = static_cast<std::uint32_t>(*w);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The library's text for the last failure on `device` (or, with null, of
// the last open).
std::string hidapi_error(hid_device* device) {
    const wchar_t* text = hid_error(device);
    if (text == nullptr) return "hidapi error: (could not get error message)";
    return format("hidapi error: {}", utf8(text));
}

// hid_init at most once per process; a failed start is tried again by the
// next request.
bool start_library() {
    static std::mutex mutex;
    static bool started = false;
    std::lock_guard lock(mutex);
    if (!started) started = hid_init() == 0;
    return started;
}

// One entry of the device list, copied out of the library's list.
struct HidEntry {
    std::string path;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::wstring serial;
    std::string product;
    int interface_number = -1;
};

std::vector<HidEntry> list_hid_devices() {
    std::vector<HidEntry> entries;
    // A null list is an empty system (hidapi gives no other sign of failure).
    hid_device_info* list = hid_enumerate(0, 0);
    for (const hid_device_info* d = list; d != nullptr; d = d->next) {
        HidEntry e;
        if (d->path != nullptr) e.path = d->path;
        e.vendor_id = d->vendor_id;
        e.product_id = d->product_id;
        if (d->serial_number != nullptr) e.serial = d->serial_number;
        e.product = utf8(d->product_string);
        e.interface_number = d->interface_number;
        entries.push_back(std::move(e));
    }
    hid_free_enumeration(list);
    return entries;
}

// A feature-report read of 9 zero bytes (report ID 0): does the device answer?
bool probe(hid_device* device) {
    unsigned char buffer[9] = {};
    return hid_get_feature_report(device, buffer, sizeof buffer) >= 0;
}

}  // namespace

Result<bool> hid_request_device(HidState& state, std::uint16_t vendor_id, std::uint16_t product_id) {
    std::lock_guard lock(state.lock);
    if (state.device != nullptr) {
        if (probe(state.device)) return true;
        hid_close(state.device);
        state.device = nullptr;
    }
    if (!start_library()) return fail("Failed to initialize hidapi");

    const std::vector<HidEntry> entries = list_hid_devices();
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const HidEntry& e) {
        return e.vendor_id == vendor_id && e.product_id == product_id;
    });
    if (it == entries.end()) return false;

    hid_device* device = nullptr;
    if (!it->path.empty()) {
        device = hid_open_path(it->path.c_str());
    } else if (!it->serial.empty()) {
        device = hid_open(it->vendor_id, it->product_id, it->serial.c_str());
    } else {
        return fail(format("Failed to open HID device: Can not open hid device with: {:04x}:{:04x} \"{}\" "
                           "interface {} (no path, no serial number)",
                           it->vendor_id, it->product_id, it->product, it->interface_number));
    }
    if (device == nullptr) return fail(format("Failed to open HID device: {}", hidapi_error(nullptr)));
    state.device = device;
    return true;
}

void hid_disconnect_device(HidState& state) {
    std::lock_guard lock(state.lock);
    if (state.device != nullptr) {
        hid_close(state.device);
        state.device = nullptr;
    }
}

bool hid_check_device(HidState& state) {
    std::lock_guard lock(state.lock);
    return state.device != nullptr && probe(state.device);
}

Result<void> hid_send_report(HidState& state, std::uint8_t report_id, ByteView data) {
    std::lock_guard lock(state.lock);
    if (state.device == nullptr) return fail("Device not opened");
    Bytes report;
    report.reserve(data.size() + 1);
    report.push_back(report_id);
    report.insert(report.end(), data.begin(), data.end());
    if (hid_write(state.device, report.data(), report.size()) < 0)
        return fail(format("HID write fail: {}", hidapi_error(state.device)));
    return {};
}

Result<Bytes> hid_receive_feature_report(HidState& state, std::uint8_t report_id, std::uint64_t length) {
    std::lock_guard lock(state.lock);
    if (state.device == nullptr) return fail("Device not opened");
    if (length > kMaxFeatureLength) {
        // hidraw carries at most 16,383 bytes per feature request (the size
        // field of its ioctl); a larger buffer can never be filled.
        return fail(format("HID get_feature_report fail: length {} is more than a feature report can hold ({} bytes)",
                           length, kMaxFeatureLength));
    }
    const std::size_t n = static_cast<std::size_t>(std::max<std::uint64_t>(length, 256)) + 1;
    Bytes buffer(n, 0);
    buffer[0] = report_id;
    const int r = hid_get_feature_report(state.device, buffer.data(), buffer.size());
    if (r < 0) return fail(format("HID get_feature_report fail: {}", hidapi_error(state.device)));
    if (r == 0) return Bytes{};
    const std::size_t skip = buffer[0] == report_id ? 1 : 0;
    const std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(length) + skip, static_cast<std::size_t>(r));
    if (end <= skip) return Bytes{};
    return Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(skip), buffer.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace tonvexa
