#include "usb/monitor.hpp"

#include <cmath>
#include <cstdio>

#include "usb/open_device.hpp"

namespace tonvexa {
namespace {

constexpr float kLevelScale = 8388607.0f;       // 2^23 - 1
constexpr double kCompScale = 2147483647.0;     // 2^31 - 1
constexpr float kPeakThresholdDb = -0.5f;

constexpr std::size_t kLevelOffset = 4;   // seven level words from here
constexpr std::size_t kGateOffset = 32;   // gate and compression word

std::int32_t gate_word(ByteView reply) {
    return static_cast<std::int32_t>(read_u32_le(reply, kGateOffset));
}

}  // namespace

Json write_monitor_data_json(const MonitorData& data) {
    Json out = Json::object();
    out["in_l"] = json_f32(data.in_l);
    out["in_r"] = json_f32(data.in_r);
    out["out_l"] = json_f32(data.out_l);
    out["out_r"] = json_f32(data.out_r);
    out["out_sub"] = json_f32(data.out_sub);
    out["out_cen"] = json_f32(data.out_cen);
    out["out_mon"] = json_f32(data.out_mon);
    out["comp_reduction"] = json_f32(data.comp_reduction);
    out["peak"] = data.peak;
    return out;
}

void to_json(Json& out, const MonitorData& data) { out = write_monitor_data_json(data); }

float monitor_level_db(std::uint32_t raw) {
    if (raw == 0) return -100.0f;
    return 20.0f * std::log10(static_cast<float>(raw) / kLevelScale);
}

float monitor_comp_reduction_db(std::int32_t word) {
    if (word == 0) return 100.0f;
    if (word < 0) return 0.0f;
    return static_cast<float>(-20.0 * std::log10(static_cast<double>(word) / kCompScale));
}

Result<MonitorData> decode_monitor_reply(ByteView reply) {
    if (reply.size() < kMonitorReplyMin || reply[0] != kMonitorRequest[0] ||
        reply[1] != kMonitorRequest[1] || reply[2] != kMonitorRequest[2]) {
        return fail("Invalid monitor response");
    }
    std::uint32_t words[7];
    for (std::size_t i = 0; i < 7; ++i) words[i] = read_u32_le(reply, kLevelOffset + 4 * i);

    MonitorData data;
    float* const levels[7] = {&data.in_l,    &data.in_r,    &data.out_l,  &data.out_r,
                              &data.out_sub, &data.out_cen, &data.out_mon};
    for (std::size_t i = 0; i < 7; ++i) *levels[i] = monitor_level_db(words[i]);
    data.comp_reduction = monitor_comp_reduction_db(gate_word(reply));
    // Only the five outputs count for the peak, and only with a non-zero word.
    for (std::size_t i = 2; i < 7; ++i) {
        if (words[i] != 0 && *levels[i] > kPeakThresholdDb) data.peak = true;
    }
    return data;
}

Result<MonitorData> read_monitor_levels(std::uint8_t bus, std::uint8_t address) {
    Result<OpenUsbDevice> device = open_usb_device(bus, address, DeviceKind::Sdk);
    if (!device) return fail(device.error());

    if (auto sent = control_set_report(*device, static_cast<std::uint8_t>(ReportKind::Output), kMonitorRequest);
        !sent) {
        return fail(sent.error());
    }
    Result<Bytes> reply =
        control_get_report(*device, static_cast<std::uint8_t>(ReportKind::Input), kMonitorReplyAsk);
    if (!reply) return fail(reply.error());

    Result<MonitorData> data = decode_monitor_reply(*reply);
    if (!data) return data;
    if (const std::int32_t gate = gate_word(*reply); gate != 0) {
        std::printf("gate_state_raw = %d\n", static_cast<int>(gate));
        std::fflush(stdout);
    }
    return data;
}

}  // namespace tonvexa
