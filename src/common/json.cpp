#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tonvexa {

Json json_f32(float value) {
    if (!std::isfinite(value)) return Json(nullptr);
    // The shortest decimal text of the float, read back as a double: the
    // writer's own shortest round-trip form of that double is then the same
    // text.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, value);
    if (ec != std::errc{}) return Json(static_cast<double>(value));
    *end = '\0';
    return Json(std::strtod(buf, nullptr));
}

Json json_bytes(std::span<const std::uint8_t> bytes) {
    Json out = Json::array();
    for (std::uint8_t b : bytes) out.push_back(b);
    return out;
}

std::string json_text(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tonvexa
