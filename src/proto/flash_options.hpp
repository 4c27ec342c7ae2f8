// The three switches of one flash, decoded from the "options" argument of
// flash_mva: an object with the members dry_run, allow_flashboot and
// ignore_flags, or an array of up to three booleans in that order.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tonvexa {

struct FlashOptions {
    bool dry_run = false;
    bool allow_flashboot = false;
    bool ignore_flags = false;

    friend bool operator==(const FlashOptions&, const FlashOptions&) = default;
};

// "struct FlashOptions": what a refusal of a wrong kind of value expects.
std::string_view flash_options_expected_text();

// The JSON reader's messages: "invalid type: <what was received>, expected
// <expected>" and "invalid length <n>, expected <expected>".
std::string json_invalid_type_text(const Json& received, std::string_view expected);
std::string json_invalid_length_text(std::size_t length, std::string_view expected);

// Members by exact name; other members are passed over.
Result<FlashOptions> read_flash_options_json_object(const Json& object);
// Up to three booleans: dry_run, allow_flashboot, ignore_flags.
Result<FlashOptions> read_flash_options_json_array(const Json& array);

// Looks up "options" among the call's `arguments` (a JSON object) and
// decodes it; a refusal is "invalid args `options` for command `flash_mva`: ...".
Result<FlashOptions> read_flash_options_argument(const Json& arguments);

}  // namespace tonvexa
