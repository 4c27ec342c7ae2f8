// Decoding a call's arguments by key into typed values. Each argument is
// looked up in the call's JSON object by its key (exactly, case-sensitively);
// members no argument names are ignored. A failed argument gives the text the
// page is answered with:
//   "invalid args `{key}` for command `{command}`: {message}"
// where the message is "command {command} missing required key {key}" for an
// absent key, the JSON reader's message for a value of the wrong type or out
// of range, and the bytes-payload message for a call without a JSON object.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "shell/app.hpp"
#include "shell/call.hpp"

namespace tonvexa {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);
// The message for a shared state that was never registered.
std::string state_not_registered_text(std::string_view key, std::string_view command);

// The JSON reader's messages (serde style):
//   "invalid type: string \"1\", expected u8"
//   "invalid value: integer `256`, expected u8"
std::string json_kind_text(const Json& value);  // e.g. "integer `-1`", "string \"x\"", "null"
std::string invalid_type_text(const Json& value, std::string_view expected);
std::string invalid_value_text(const Json& value, std::string_view expected);

// How a JSON value becomes a T. Specialise for a record of your own:
//   template <> struct ArgTraits<FlashOptions> {
//       static Result<FlashOptions> from_json(const Json& v);
//   };
// The error is the reader's message (without the "invalid args" frame).
// `optional` true: an absent key decodes from null.
template <class T, class = void>
struct ArgTraits;

namespace detail {
Result<std::uint64_t> json_unsigned(const Json& value, std::uint64_t max, std::string_view expected);
Result<std::int64_t> json_signed(const Json& value, std::int64_t min, std::int64_t max, std::string_view expected);
}  // namespace detail

template <class T>
struct ArgTraits<T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>>> {
    static constexpr bool optional = false;
    static constexpr std::string_view expected() {
        if constexpr (sizeof(T) == 1) return "u8";
        else if constexpr (sizeof(T) == 2) return "u16";
        else if constexpr (sizeof(T) == 4) return "u32";
        else return "u64";
    }
    static Result<T> from_json(const Json& v) {
        auto n = detail::json_unsigned(v, std::numeric_limits<T>::max(), expected());
        if (!n) return fail(n.error());
        return static_cast<T>(*n);
    }
};

template <class T>
struct ArgTraits<T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>>> {
    static constexpr bool optional = false;
    static constexpr std::string_view expected() {
        if constexpr (sizeof(T) == 1) return "i8";
        else if constexpr (sizeof(T) == 2) return "i16";
        else if constexpr (sizeof(T) == 4) return "i32";
        else return "i64";
    }
    static Result<T> from_json(const Json& v) {
        auto n = detail::json_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expected());
        if (!n) return fail(n.error());
        return static_cast<T>(*n);
    }
};

template <>
struct ArgTraits<bool> {
    static constexpr bool optional = false;
    static Result<bool> from_json(const Json& v);
};

template <>
struct ArgTraits<std::string> {
    static constexpr bool optional = false;
    static Result<std::string> from_json(const Json& v);
};

// Any JSON value, taken as it is.
template <>
struct ArgTraits<Json> {
    static constexpr bool optional = false;
    static Result<Json> from_json(const Json& v) { return v; }
};

// A list: a JSON array whose every element decodes as T. Bytes (a list of
// u8) is one of these.
template <class T>
struct ArgTraits<std::vector<T>> {
    static constexpr bool optional = false;
    static Result<std::vector<T>> from_json(const Json& v) {
        if (!v.is_array()) return fail(invalid_type_text(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (const Json& item : v) {
            auto one = ArgTraits<T>::from_json(item);
            if (!one) return fail(one.error());
            out.push_back(std::move(*one));
        }
        return out;
    }
};

// An optional value: the key absent, null, or a value of T.
template <class T>
struct ArgTraits<std::optional<T>> {
    static constexpr bool optional = true;
    static Result<std::optional<T>> from_json(const Json& v) {
        if (v.is_null()) return std::optional<T>();
        auto one = ArgTraits<T>::from_json(v);
        if (!one) return fail(one.error());
        return std::optional<T>(std::move(*one));
    }
};

namespace detail {
// The value under `key` in the call's arguments: the value, null for an
// absent key when `optional`, or the whole argument error text.
Result<const Json*> arg_value(const Call& call, std::string_view key, bool optional);
}  // namespace detail

// Decodes the argument `key` of `call` as a T, or gives the page's error
// text, e.g. decode_arg<std::uint8_t>(call, "bus").
template <class T>
Result<T> decode_arg(const Call& call, std::string_view key) {
    auto value = detail::arg_value(call, key, ArgTraits<T>::optional);
    if (!value) return fail(value.error());
    static const Json null_value;
    const Json& v = *value ? **value : null_value;
    auto out = ArgTraits<T>::from_json(v);
    if (!out) return fail(invalid_args_text(key, call.name, out.error()));
    return out;
}

// The shared state T that the shell supplies to a command under `key`
// (the page sends nothing for it), from the application's state registry.
template <class T>
Result<std::shared_ptr<T>> decode_state(const Call& call, std::string_view key = "state") {
    std::shared_ptr<T> value = call.app != nullptr ? call.app->state().template get<T>() : nullptr;
    if (!value) return fail(state_not_registered_text(key, call.name));
    return value;
}

}  // namespace tonvexa
