// The command table: the seventeen commands of the page, selected by their
// exact name. A synchronous command decodes its arguments one by one in the
// table's order; the first that fails is the answer, and nothing of the body
// runs (no lock, no device, no file, no request). The two asynchronous
// commands are moved into tasks of their own, which decode and answer.
//
// Synchronous commands run on the runtime's serial thread, never on the
// event loop's: one after another in the order of the calls, each answered
// as it ends, while the window keeps drawing and answering its own calls. A
// body that waits (a download, wait_for_boot) watches the runtime's stop
// token, so closing the program does not wait for it.
#include "lib_desktop/dispatcher.hpp"

#include <exception>
#include <functional>
#include <stop_token>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "common/text.hpp"
#include "lib_desktop/arguments.hpp"
#include "lib_desktop/file_commands.hpp"
#include "lib_desktop/hid_commands.hpp"
#include "lib_desktop/state.hpp"
#include "lib_desktop/tasks.hpp"
#include "lib_desktop/usb_commands.hpp"
#include "mva/image_report.hpp"
#include "shell/app.hpp"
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

void answer(Call& call, bool value) { call.resolve(Json(value)); }

// One command of the table: how a call runs, the decoding of its arguments
// alone, and whether it runs on the serial thread.
struct Command {
    std::function<void(Call&)> run;
    std::function<Result<Json>(const Call&)> check;
    bool serial = false;
};

// The stop token of the calling application (none without one).
std::stop_token stop_of(const Call& call) {
    return call.app != nullptr ? call.app->runtime().stop_token() : std::stop_token{};
}

// Whether a body takes the stop token before its arguments.
template <class Body, class Tuple>
struct takes_stop;
template <class Body, class... T>
struct takes_stop<Body, std::tuple<T...>> : std::is_invocable<const Body&, std::stop_token, T&&...> {};

// Runs `body` with the decoded arguments, and the stop token first when the
// body takes one.
template <class Body, class Tuple>
decltype(auto) run_body(const Body& body, const Call& call, Tuple&& args) {
    if constexpr (takes_stop<Body, std::decay_t<Tuple>>::value) {
        return std::apply(body, std::tuple_cat(std::make_tuple(stop_of(call)), std::forward<Tuple>(args)));
    } else {
        return std::apply(body, std::forward<Tuple>(args));
    }
}

// A synchronous command: its arguments A... decoded by `keys` in order, then
// `body` run with them (and the stop token, when it asks for one) and its
// result answered.
template <class... A, class Body>
Command sync(ArgKeys<sizeof...(A)> keys, Body body) {
    return Command{[keys, body](Call& call) {
                       auto args = decode_arguments<A...>(call, keys);
                       if (!args) return (void)call.reject(args.error());
                       if constexpr (std::is_void_v<decltype(run_body(body, call, std::move(*args)))>) {
                           run_body(body, call, std::move(*args));
                           call.resolve(Json(nullptr));
                       } else {
                           answer(call, run_body(body, call, std::move(*args)));
                       }
                   },
                   [keys](const Call& call) { return check_arguments<A...>(call, keys); }, true};
}

// An asynchronous command: `start` takes the whole call into its task, which
// decodes A... by `keys` itself.
template <class... A>
Command async(ArgKeys<sizeof...(A)> keys, void (*start)(Call)) {
    return Command{[start](Call& call) { start(std::move(call)); },
                   [keys](const Call& call) { return check_arguments<A...>(call, keys); }, false};
}

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u64 = std::uint64_t;
using Hid = std::shared_ptr<HidState>;
using Cancel = std::shared_ptr<CancelFlag>;

const std::unordered_map<std::string_view, Command>& command_table() {
    static const std::unordered_map<std::string_view, Command> table{
        {"hid_request_device",
         sync<u16, u16, Hid>({"vendorId", "productId", "state"},
                             [](u16 vendor_id, u16 product_id, const Hid& state) {
                                 return hid_request_device(*state, vendor_id, product_id);
                             })},
        {"hid_disconnect_device", sync<Hid>({"state"}, [](const Hid& state) { hid_disconnect_device(*state); })},
        {"hid_check_device", sync<Hid>({"state"}, [](const Hid& state) { return hid_check_device(*state); })},
        {"hid_send_report",
         sync<u8, Bytes, Hid>({"reportId", "data", "state"},
                              [](u8 report_id, const Bytes& data, const Hid& state) {
                                  return hid_send_report(*state, report_id, data);
                              })},
        {"hid_receive_feature_report",
         sync<u8, u64, Hid>({"reportId", "length", "state"},
                            [](u8 report_id, u64 length, const Hid& state) {
                                return hid_receive_feature_report(*state, report_id, length);
                            })},
        {"read_report_descriptor",
         sync<u8, u8>({"bus", "address"}, [](u8 bus, u8 address) { return read_report_descriptor(bus, address); })},
        {"list_devices", sync<>({}, [] { return list_devices(); })},
        {"get_report",
         sync<u8, u8, std::string, u64>({"bus", "address", "kind", "len"},
                                        [](u8 bus, u8 address, const std::string& kind, u64 len) {
                                            return get_report(bus, address, kind, len);
                                        })},
        {"send_report",
         sync<u8, u8, std::string, Bytes, u64>(
             {"bus", "address", "kind", "data", "padTo"},
             [](u8 bus, u8 address, const std::string& kind, const Bytes& data, u64 pad_to) {
                 return send_report(bus, address, kind, data, pad_to);
             })},
        {"reset_to_boot",
         sync<u8, u8, u64>({"bus", "address", "payloadLen"},
                           [](u8 bus, u8 address, u64 payload_len) { return reset_to_boot(bus, address, payload_len); })},
        // vendorId is decoded so that a bad value is refused; the wait always
        // looks for the boot loader 0000:2244.
        {"wait_for_boot",
         sync<std::vector<std::string>, u64, std::optional<u16>>(
             {"known", "timeoutMs", "vendorId"},
             [](std::stop_token stop, const std::vector<std::string>& known, u64 timeout_ms,
                const std::optional<u16>&) { return wait_for_boot(known, timeout_ms, stop); })},
        {"get_monitor_data", async<u8, u8>(monitor_argument_keys, &start_monitor_task)},
        {"inspect_mva", sync<std::string>({"path"}, [](const std::string& path) { return inspect_mva_file(path); })},
        {"save_temp_mva", sync<Bytes>({"bytes"}, [](const Bytes& bytes) { return save_temp_mva(bytes); })},
        {"download_mva_url",
         sync<std::string>({"url"}, [](std::stop_token stop, const std::string& url) {
             return download_mva_url(url, DownloadLimits{}, stop);
         })},
        {"flash_mva", async<Cancel, u8, u8, std::string, FlashOptions>(flash_argument_keys, &start_flash_task)},
        {"cancel_flash", sync<Cancel>({"state"}, [](const Cancel& flag) { flag->set(); })},
    };
    return table;
}

}  // namespace

namespace {

void run_command(const Command& command, Call& call) {
    const std::string name = call.name;
    Responder reply = call.reply;
    try {
        command.run(call);
    } catch (const std::exception& e) {
        // A body that throws (memory exhausted by a huge argument, say) is
        // answered with the reason instead of ending the process. The answer
        // is dropped if the body had answered already.
        reply.reject(format("command {} failed: {}", name, e.what()));
    }
}

// The answer of a synchronous call still waiting for its turn when the
// program closes.
std::string program_closing_text(std::string_view command) {
    return format("command {} was not run: the program is closing", command);
}

}  // namespace

bool dispatch_command(Call& call) {
    const auto& table = command_table();
    const auto it = table.find(call.name);
    if (it == table.end()) return false;
    const Command& command = it->second;
    if (!command.serial || call.app == nullptr) {
        run_command(command, call);
        return true;
    }
    Runtime& runtime = call.app->runtime();
    runtime.spawn_serial([&command, &runtime, call = std::move(call)]() mutable {
        // Calls still queued when the program closes touch nothing.
        if (runtime.stop_token().stop_requested()) return (void)call.reject(program_closing_text(call.name));
        run_command(command, call);
    });
    return true;
}

Result<Json> check_command_arguments(std::string_view name, const CallPayload& payload) {
    const auto& table = command_table();
    const auto it = table.find(name);
    if (it == table.end()) return fail(command_not_found_text(name));
    Call call;
    call.name = std::string(name);
    call.payload = payload;
    try {
        return it->second.check(call);
    } catch (const std::exception& e) {
        return fail(format("command {} failed: {}", name, e.what()));
    }
}

}  // namespace tonvexa
