// The live level monitor: one reading of a controller's levels over the
// control pipe, converted into decibels.
#pragma once

#include <array>
#include <cstdint>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace tonvexa {

// One reading, in dB.
struct MonitorData {
    float in_l = 0;
    float in_r = 0;
    float out_l = 0;
    float out_r = 0;
    float out_sub = 0;
    float out_cen = 0;
    float out_mon = 0;
    float comp_reduction = 0;
    bool peak = false;  // an output level above -0.5 dB
};

// Members in the order above; each float via json_f32 (null when not finite).
// to_json (found by nlohmann's lookup, so `Json(data)` works) writes the same.
Json write_monitor_data_json(const MonitorData& data);
void to_json(Json& out, const MonitorData& data);

// The monitor request, sent as an output report.
inline constexpr std::array<std::uint8_t, 5> kMonitorRequest{0xA5, 0x5A, 0xF8, 0x00, 0x16};
inline constexpr std::size_t kMonitorReplyAsk = 256;
inline constexpr std::size_t kMonitorReplyMin = 37;

// A raw level word in dB: -100 for 0, else 20*log10(r / 8388607) in single
// precision.
float monitor_level_db(std::uint32_t raw);

// The gate and compression word in dB of reduction: 100 for 0, 0 for a
// negative word, else -20*log10(w / 2147483647) in double precision, rounded
// to float.
float monitor_comp_reduction_db(std::int32_t word);

// Converts a monitor reply: at least 37 bytes starting A5 5A F8, else
// "Invalid monitor response".
Result<MonitorData> decode_monitor_reply(ByteView reply);

// Opens the controller at bus/address as an SDK device, sends the request,
// reads the reply and converts it. Writes "gate_state_raw = {}" to standard
// output when the gate word is not zero.
Result<MonitorData> read_monitor_levels(std::uint8_t bus, std::uint8_t address);

}  // namespace tonvexa
