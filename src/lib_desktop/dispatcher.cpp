// The command table: the seventeen commands of the page, selected by their
// exact name. A synchronous command decodes its arguments one by one in the
// table's order; the first that fails is the answer, and nothing of the body
// runs (no lock, no device, no file, no request). The two asynchronous
// commands are moved into tasks of their own, which decode and answer.
#include "lib_desktop/dispatcher.hpp"

#include <exception>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/text.hpp"
#include "lib_desktop/file_commands.hpp"
#include "lib_desktop/hid_commands.hpp"
#include "lib_desktop/state.hpp"
#include "lib_desktop/tasks.hpp"
#include "lib_desktop/usb_commands.hpp"
#include "mva/inspect.hpp"
#include "shell/args.hpp"
#include "usb/device_info.hpp"

namespace tonvexa {

namespace {

// The answer of a body written as JSON.
Json to_answer(bool value) { return Json(value); }
Json to_answer(std::uint64_t value) { return Json(value); }
Json to_answer(const std::string& value) { return Json(value); }
Json to_answer(const Bytes& value) { return json_bytes(value); }
Json to_answer(const Json& value) { return value; }
Json to_answer(const std::vector<UsbDeviceInfo>& value) { return Json(value); }
Json to_answer(const ResetToBootResult& value) { return Json(value); }
Json to_answer(const std::optional<UsbDeviceInfo>& value) { return value ? Json(*value) : Json(nullptr); }

template <class T>
void answer(Call& call, const Result<T>& result) {
    if (!result) {
        call.reject(result.error());
        return;
    }
    try {
        call.resolve(to_answer(*result));
    } catch (const std::exception& e) {
        call.reject(e.what());
    }
}

void answer(Call& call, const Result<void>& result) {
    if (!result) call.reject(result.error());
    else call.resolve(Json(nullptr));
}

// Decodes one argument; a failure is answered at once and ends the call
// (nullopt), so the arguments after it are never looked at.
template <class T>
std::optional<T> take(Call& call, std::string_view key) {
    auto value = decode_arg<T>(call, key);
    if (!value) {
        call.reject(value.error());
        return std::nullopt;
    }
    return std::move(*value);
}

template <class T>
std::shared_ptr<T> take_state(Call& call) {
    auto value = decode_state<T>(call);
    if (!value) {
        call.reject(value.error());
        return nullptr;
    }
    return *value;
}

// "bus", then "address": the location of a raw USB device.
struct Location {
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
};

std::optional<Location> take_location(Call& call) {
    auto bus = take<std::uint8_t>(call, "bus");
    if (!bus) return std::nullopt;
    auto address = take<std::uint8_t>(call, "address");
    if (!address) return std::nullopt;
    return Location{*bus, *address};
}

using Body = void (*)(Call&);

// --- HID commands ---------------------------------------------------------

void cmd_hid_request_device(Call& call) {
    auto vendor_id = take<std::uint16_t>(call, "vendorId");
    if (!vendor_id) return;
    auto product_id = take<std::uint16_t>(call, "productId");
    if (!product_id) return;
    auto state = take_state<HidState>(call);
    if (!state) return;
    answer(call, hid_request_device(*state, *vendor_id, *product_id));
}

void cmd_hid_disconnect_device(Call& call) {
    auto state = take_state<HidState>(call);
    if (!state) return;
    hid_disconnect_device(*state);
    call.resolve(Json(nullptr));
}

void cmd_hid_check_device(Call& call) {
    auto state = take_state<HidState>(call);
    if (!state) return;
    call.resolve(Json(hid_check_device(*state)));
}

void cmd_hid_send_report(Call& call) {
    auto report_id = take<std::uint8_t>(call, "reportId");
    if (!report_id) return;
    auto data = take<Bytes>(call, "data");
    if (!data) return;
    auto state = take_state<HidState>(call);
    if (!state) return;
    answer(call, hid_send_report(*state, *report_id, *data));
}

void cmd_hid_receive_feature_report(Call& call) {
    auto report_id = take<std::uint8_t>(call, "reportId");
    if (!report_id) return;
    auto length = take<std::uint64_t>(call, "length");
    if (!length) return;
    auto state = take_state<HidState>(call);
    if (!state) return;
    answer(call, hid_receive_feature_report(*state, *report_id, *length));
}

// --- Raw USB commands -----------------------------------------------------

void cmd_read_report_descriptor(Call& call) {
    auto at = take_location(call);
    if (!at) return;
    answer(call, read_report_descriptor(at->bus, at->address));
}

void cmd_list_devices(Call& call) { answer(call, list_devices()); }

void cmd_get_report(Call& call) {
    auto at = take_location(call);
    if (!at) return;
    auto kind = take<std::string>(call, "kind");
    if (!kind) return;
    auto len = take<std::uint64_t>(call, "len");
    if (!len) return;
    answer(call, get_report(at->bus, at->address, *kind, *len));
}

void cmd_send_report(Call& call) {
    auto at = take_location(call);
    if (!at) return;
    auto kind = take<std::string>(call, "kind");
    if (!kind) return;
    auto data = take<Bytes>(call, "data");
    if (!data) return;
    auto pad_to = take<std::uint64_t>(call, "padTo");
    if (!pad_to) return;
    answer(call, send_report(at->bus, at->address, *kind, *data, *pad_to));
}

void cmd_reset_to_boot(Call& call) {
    auto at = take_location(call);
    if (!at) return;
    auto payload_len = take<std::uint64_t>(call, "payloadLen");
    if (!payload_len) return;
    answer(call, reset_to_boot(at->bus, at->address, *payload_len));
}

void cmd_wait_for_boot(Call& call) {
    auto known = take<std::vector<std::string>>(call, "known");
    if (!known) return;
    auto timeout_ms = take<std::uint64_t>(call, "timeoutMs");
    if (!timeout_ms) return;
    // Decoded so that a bad value is refused; the wait always looks for
    // the boot loader 0000:2244.
    auto vendor_id = take<std::optional<std::uint16_t>>(call, "vendorId");
    if (!vendor_id) return;
    answer(call, wait_for_boot(*known, *timeout_ms));
}

// --- Image and file commands ----------------------------------------------

void cmd_inspect_mva(Call& call) {
    auto path = take<std::string>(call, "path");
    if (!path) return;
    answer(call, inspect_mva_file(*path));
}

void cmd_save_temp_mva(Call& call) {
    auto bytes = take<Bytes>(call, "bytes");
    if (!bytes) return;
    answer(call, save_temp_mva(*bytes));
}

void cmd_download_mva_url(Call& call) {
    auto url = take<std::string>(call, "url");
    if (!url) return;
    answer(call, download_mva_url(*url));
}

// --- Flashing ---------------------------------------------------------------

void cmd_flash_mva(Call& call) { start_flash_task(std::move(call)); }

void cmd_get_monitor_data(Call& call) { start_monitor_task(std::move(call)); }

void cmd_cancel_flash(Call& call) {
    auto flag = take_state<CancelFlag>(call);
    if (!flag) return;
    flag->set();
    call.resolve(Json(nullptr));
}

const std::unordered_map<std::string_view, Body>& command_table() {
    static const std::unordered_map<std::string_view, Body> table{
        {"hid_request_device", &cmd_hid_request_device},
        {"hid_disconnect_device", &cmd_hid_disconnect_device},
        {"hid_check_device", &cmd_hid_check_device},
        {"hid_send_report", &cmd_hid_send_report},
        {"hid_receive_feature_report", &cmd_hid_receive_feature_report},
        {"read_report_descriptor", &cmd_read_report_descriptor},
        {"list_devices", &cmd_list_devices},
        {"get_report", &cmd_get_report},
        {"send_report", &cmd_send_report},
        {"reset_to_boot", &cmd_reset_to_boot},
        {"wait_for_boot", &cmd_wait_for_boot},
        {"get_monitor_data", &cmd_get_monitor_data},
        {"inspect_mva", &cmd_inspect_mva},
        {"save_temp_mva", &cmd_save_temp_mva},
        {"download_mva_url", &cmd_download_mva_url},
        {"flash_mva", &cmd_flash_mva},
        {"cancel_flash", &cmd_cancel_flash},
    };
    return table;
}

}  // namespace

bool dispatch_command(Call& call) {
    const auto& table = command_table();
    const auto it = table.find(call.name);
    if (it == table.end()) return false;
    const std::string name = call.name;
    Responder reply = call.reply;
    try {
        it->second(call);
    } catch (const std::exception& e) {
        // A body that throws (memory exhausted by a huge argument, say) is
        // answered with the reason instead of ending the process. The answer
        // is dropped if the body had answered already.
        reply.reject(format("command {} failed: {}", name, e.what()));
    }
    return true;
}

}  // namespace tonvexa
