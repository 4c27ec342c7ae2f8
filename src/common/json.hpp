// JSON records: every record is an nlohmann::ordered_json object whose members
// are inserted in the exact order the record's table gives, so the text the
// page receives lists them in that order. Integers (64-bit too) are written
// in decimal, absent optionals as null, byte lists as arrays of numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace tonvexa {

using Json = nlohmann::ordered_json;

// A 32-bit float as the shortest decimal that reads back as the same float
// (so 0.1f is written 0.1, not 0.10000000149011612); null when not finite.
Json json_f32(float value);

// An optional value: the value itself, or null when absent.
template <class T>
Json json_optional(const std::optional<T>& value) {
    if (!value) return Json(nullptr);
    return Json(*value);
}

// A byte list as a JSON array of numbers.
Json json_bytes(std::span<const std::uint8_t> bytes);

// The compact JSON text of a value (no spaces), the form sent to the page.
std::string json_text(const Json& value);

// The deepest nesting of arrays and objects that JSON text from outside (a
// page's call, a line of the command runner) may hold. Copying and writing a
// value recurse once per level, so a message nested without bound would
// overflow the stack; no message of the program comes near this.
inline constexpr std::size_t max_json_depth = 128;

// The deepest nesting of arrays and objects in `text`, in one pass that
// passes over strings; for text that is not JSON, a number that says nothing.
std::size_t json_text_depth(std::string_view text);

// The text of a message nested deeper than `max_depth`.
std::string json_too_deep_text(std::size_t max_depth);

// Parses `text` as JSON nested at most `max_depth` deep; the parser's text
// when it is not JSON, json_too_deep_text when it is nested deeper.
Result<Json> parse_json(std::string_view text, std::size_t max_depth = max_json_depth);

}  // namespace tonvexa
