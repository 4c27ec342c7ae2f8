// JSON records: every record is an nlohmann::ordered_json object whose members
// are inserted in the exact order the record's table gives, so the text the
// page receives lists them in that order. Integers (64-bit too) are written
// in decimal, absent optionals as null, byte lists as arrays of numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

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

}  // namespace tonvexa
