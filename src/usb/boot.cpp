#include "usb/boot.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "common/text.hpp"

namespace tonvexa {
namespace {

constexpr std::uint8_t kResetCommand = 0xAA;
constexpr std::uint8_t kResetAck = 0x55;
constexpr std::size_t kRespHeadLen = 16;

}  // namespace

void to_json(Json& out, const ResetToBootResult& result) {
    out = Json::object();
    out["sent_len"] = result.sent_len;
    out["set_ok"] = result.set_ok;
    out["set_err"] = json_optional(result.set_err);
    out["get_ok"] = result.get_ok;
    out["get_err"] = json_optional(result.get_err);
    out["resp_head"] = json_bytes(result.resp_head);
    out["ack"] = result.ack;
}

std::size_t reset_report_length(std::size_t payload_len) {
    if (payload_len == 0) return kResetDefaultLen;
    return std::min(payload_len, kReportMaxLen);
}

ResetToBootResult request_reset_to_boot(const OpenUsbDevice& device, std::size_t payload_len) {
    const std::size_t n = reset_report_length(payload_len);
    Bytes request(n, 0);
    request[0] = kResetCommand;

    ResetToBootResult result;
    result.sent_len = n;

    const auto feature = static_cast<std::uint8_t>(ReportKind::Feature);
    if (auto sent = control_set_report(device, feature, request); sent) {
        result.set_ok = true;
    } else {
        result.set_err = sent.error();
    }

    Bytes reply;
    if (auto got = control_get_report(device, feature, n); got) {
        result.get_ok = true;
        reply = std::move(*got);
    } else {
        result.get_err = got.error();
        reply.assign(n, 0);
    }

    const std::size_t head = std::min(kRespHeadLen, reply.size());
    result.resp_head.assign(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(head));
    result.ack = !reply.empty() && reply[0] == kResetAck;
    return result;
}

std::vector<UsbDeviceInfo> keep_boot_loader_devices(std::vector<UsbDeviceInfo> devices) {
    std::erase_if(devices, [](const UsbDeviceInfo& d) {
        return !is_boot_loader_device(d.vendor_id, d.product_id);
    });
    return devices;
}

std::string location_text(std::uint8_t bus, std::uint8_t address) {
    return format("{}:{}", bus, address);
}

std::vector<std::string> boot_loader_locations(const std::vector<UsbDeviceInfo>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) {
        if (is_boot_loader_device(d.vendor_id, d.product_id)) out.push_back(location_text(d.bus, d.address));
    }
    return out;
}

namespace {

bool listed(const std::vector<std::string>& list, const std::string& location) {
    return std::find(list.begin(), list.end(), location) != list.end();
}

}  // namespace

std::optional<UsbDeviceInfo> BootWaitTracker::pass(const std::vector<UsbDeviceInfo>& controllers,
                                                   std::chrono::steady_clock::duration elapsed) {
    std::vector<UsbDeviceInfo> boots = keep_boot_loader_devices(controllers);
    std::erase_if(boots, [&](const UsbDeviceInfo& d) { return listed(excluded_, location_text(d.bus, d.address)); });
    for (const auto& boot : boots) {
        if (!listed(known_, location_text(boot.bus, boot.address))) return boot;
    }
    if (!boots.empty()) {
        remembered_ = boots.front();
        if (elapsed >= kBootWaitKnownAge) return remembered_;
    }
    return std::nullopt;
}

namespace {

// Sleeps for `pause`, or less when the stop is requested meanwhile; true
// when it was. Nothing notifies `woken`: the wait ends at the stop request
// or after the whole pause (the whole pause for a token that cannot stop).
bool pause_or_stop(std::chrono::milliseconds pause, const std::stop_token& stop) {
    std::mutex lock;
    std::condition_variable_any woken;
    std::unique_lock guard(lock);
    (void)woken.wait_for(guard, stop, pause, [] { return false; });
    return stop.stop_requested();
}

}  // namespace

Result<std::optional<UsbDeviceInfo>> wait_for_boot_device(const std::vector<std::string>& known,
                                                          std::uint64_t timeout_ms,
                                                          const std::vector<std::string>& excluded,
                                                          std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // A time-out too large for the clock waits "for ever" instead of
    // overflowing into a deadline in the past.
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
    const Clock::time_point deadline =
        timeout_ms >= static_cast<std::uint64_t>(room.count())
            ? Clock::time_point::max()
            : start + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));

    BootWaitTracker tracker(known, excluded);
    if (pause_or_stop(kBootWaitFirstPause, stop)) return tracker.remembered();
    for (;;) {
        Result<std::vector<UsbDeviceInfo>> controllers = list_devices();
        if (!controllers) return fail(controllers.error());
        const Clock::time_point now = Clock::now();
        if (auto found = tracker.pass(*controllers, now - start)) return found;
        if (Clock::now() >= deadline) return tracker.remembered();
        if (pause_or_stop(kBootWaitPassPause, stop)) return tracker.remembered();
    }
}

}  // namespace tonvexa
