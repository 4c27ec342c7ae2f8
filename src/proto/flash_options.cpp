#include "proto/flash_options.hpp"

#include <array>

#include "common/text.hpp"

namespace tonvexa {
namespace {

constexpr std::string_view kBooleanExpected = "a boolean";
constexpr std::string_view kCommand = "flash_mva";
constexpr std::string_view kKey = "options";

// How the reader names a value it did not expect.
std::string received_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return format("boolean `{}`", value.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer: return format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float: return format("floating point `{}`", value.dump());
        case Json::value_t::string: return format("string {}", value.dump());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        case Json::value_t::discarded: break;
    }
    return "unknown value";
}

Result<bool> read_switch(const Json& value) {
    if (!value.is_boolean()) return fail(json_invalid_type_text(value, kBooleanExpected));
    return value.get<bool>();
}

}  // namespace

std::string_view flash_options_expected_text() { return "struct FlashOptions"; }

std::string json_invalid_type_text(const Json& received, std::string_view expected) {
    return format("invalid type: {}, expected {}", received_text(received), expected);
}

std::string json_invalid_length_text(std::size_t length, std::string_view expected) {
    return format("invalid length {}, expected {}", length, expected);
}

Result<FlashOptions> read_flash_options_json_object(const Json& object) {
    FlashOptions options;
    for (const auto& [name, value] : object.items()) {
        bool* target = name == "dry_run"           ? &options.dry_run
                       : name == "allow_flashboot" ? &options.allow_flashboot
                       : name == "ignore_flags"    ? &options.ignore_flags
                                                   : nullptr;
        if (target == nullptr) continue;
        auto flag = read_switch(value);
        if (!flag) return fail(std::move(flag.error()));
        *target = *flag;
    }
    return options;
}

Result<FlashOptions> read_flash_options_json_array(const Json& array) {
    FlashOptions options;
    const std::array<bool*, 3> targets{&options.dry_run, &options.allow_flashboot, &options.ignore_flags};
    for (std::size_t i = 0; i < targets.size() && i < array.size(); ++i) {
        auto flag = read_switch(array[i]);
        if (!flag) return fail(std::move(flag.error()));
        *targets[i] = *flag;
    }
    if (array.size() > targets.size()) {
        return fail(json_invalid_length_text(array.size(), "fewer elements in array"));
    }
    return options;
}

Result<FlashOptions> read_flash_options_argument(const Json& arguments) {
    auto refuse = [](std::string_view message) {
        return fail(format("invalid args `{}` for command `{}`: {}", kKey, kCommand, message));
    };
    if (!arguments.is_object() || !arguments.contains(kKey)) {
        return refuse(format("command {} missing required key {}", kCommand, kKey));
    }
    const Json& value = arguments.at(kKey);
    Result<FlashOptions> options = value.is_object()  ? read_flash_options_json_object(value)
                                   : value.is_array() ? read_flash_options_json_array(value)
                                                      : Result<FlashOptions>(fail(json_invalid_type_text(
                                                            value, flash_options_expected_text())));
    if (!options) return refuse(options.error());
    return options;
}

}  // namespace tonvexa
