// The argument decoder of the command table on arbitrary input. The first
// byte picks the command (one value past the table: a name that is none of
// them) and, with its top bit, a raw byte payload instead of JSON; the rest
// is the payload. Every input must be answered with decoded arguments or a
// non-empty error text, never a crash or an exception, and an integer that
// decodes must come back equal to the one given.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "lib_desktop/dispatcher.hpp"

namespace {

constexpr std::array<std::string_view, 18> kNames{
    "hid_request_device", "hid_disconnect_device", "hid_check_device", "hid_send_report",
    "hid_receive_feature_report", "read_report_descriptor", "list_devices", "get_report",
    "send_report", "reset_to_boot", "wait_for_boot", "get_monitor_data",
    "inspect_mva", "save_temp_mva", "download_mva_url", "flash_mva",
    "cancel_flash", "not_a_command"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tonvexa;
    if (size == 0) return 0;
    const std::string_view name = kNames[(data[0] & 0x7F) % kNames.size()];
    const bool raw = (data[0] & 0x80) != 0;
    CallPayload payload;
    Json given;
    if (raw) {
        payload = Bytes(data + 1, data + size);
    } else {
        given = Json::parse(data + 1, data + size, nullptr, false);
        if (given.is_discarded()) return 0;
        payload = given;
    }
    const auto decoded = check_command_arguments(name, payload);
    if (!decoded) {
        if (decoded.error().empty()) __builtin_trap();
        if (name == "not_a_command" && decoded.error() != "Command not_a_command not found") __builtin_trap();
        return 0;
    }
    if (name == "not_a_command" || !decoded->is_object()) __builtin_trap();
    if (!raw && given.is_object()) {
        for (const auto& item : decoded->items()) {
            const Json& value = item.value();
            if (!value.is_number_integer() || !given.contains(item.key())) continue;
            const Json& in = given[item.key()];
            if (in.is_number_integer() && in != value) __builtin_trap();
        }
    }
    return 0;
}
