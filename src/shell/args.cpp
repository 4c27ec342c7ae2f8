#include "shell/args.hpp"

#include "common/text.hpp"

namespace tonvexa {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message) {
    return format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string state_not_registered_text(std::string_view key, std::string_view command) {
    return format("state not managed for field `{}` on command `{}`: the shared state was never registered", key,
                  command);
}

std::string json_kind_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer:
            return format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return format("floating point `{}`", json_text(value));
        case Json::value_t::string:
            return format("string {}", json_text(value));
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "a value";
    }
}

std::string invalid_type_text(const Json& value, std::string_view expected) {
    return format("invalid type: {}, expected {}", json_kind_text(value), expected);
}

std::string invalid_value_text(const Json& value, std::string_view expected) {
    return format("invalid value: {}, expected {}", json_kind_text(value), expected);
}

namespace detail {

Result<std::uint64_t> json_unsigned(const Json& value, std::uint64_t max, std::string_view expected) {
    if (value.is_number_unsigned()) {
        std::uint64_t n = value.get<std::uint64_t>();
        if (n > max) return fail(invalid_value_text(value, expected));
        return n;
    }
    if (value.is_number_integer()) {
        std::int64_t n = value.get<std::int64_t>();
        if (n < 0 || static_cast<std::uint64_t>(n) > max) return fail(invalid_value_text(value, expected));
        return static_cast<std::uint64_t>(n);
    }
    return fail(invalid_type_text(value, expected));
}

Result<std::int64_t> json_signed(const Json& value, std::int64_t min, std::int64_t max, std::string_view expected) {
    if (value.is_number_unsigned()) {
        std::uint64_t n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(max)) return fail(invalid_value_text(value, expected));
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer()) {
        std::int64_t n = value.get<std::int64_t>();
        if (n < min || n > max) return fail(invalid_value_text(value, expected));
        return n;
    }
    return fail(invalid_type_text(value, expected));
}

Result<const Json*> arg_value(const Call& call, std::string_view key, bool optional) {
    const Json* args = std::get_if<Json>(&call.payload);
    if (args == nullptr) return fail(invalid_args_text(key, call.name, bytes_payload_text(call.name, key)));
    if (args->is_object()) {
        auto it = args->find(key);
        if (it != args->end()) return &*it;
    }
    if (optional) return static_cast<const Json*>(nullptr);
    return fail(invalid_args_text(key, call.name, missing_key_text(call.name, key)));
}

}  // namespace detail

Result<bool> ArgTraits<bool>::from_json(const Json& v) {
    if (!v.is_boolean()) return fail(invalid_type_text(v, "a boolean"));
    return v.get<bool>();
}

Result<std::string> ArgTraits<std::string>::from_json(const Json& v) {
    if (!v.is_string()) return fail(invalid_type_text(v, "a string"));
    return v.get<std::string>();
}

}  // namespace tonvexa
