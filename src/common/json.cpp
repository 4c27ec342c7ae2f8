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

std::size_t json_text_depth(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
        case '"': in_string = true; break;
        case '[':
        case '{':
            if (++depth > deepest) deepest = depth;
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return deepest;
}

std::string json_too_deep_text(std::size_t max_depth) {
    return "the message is nested deeper than " + std::to_string(max_depth) + " levels";
}

Result<Json> parse_json(std::string_view text, std::size_t max_depth) {
    if (json_text_depth(text) > max_depth) return fail(json_too_deep_text(max_depth));
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

std::string json_text(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tonvexa
