// Decoding a command's arguments in the order of the command table: each by
// its key, the first failure is the answer and the arguments after it are
// not looked at. An argument of type std::shared_ptr<S> is a shared state
// that the shell supplies (the page sends nothing for it); FlashOptions is
// decoded by the flash options reader. The same decoding serves the call
// itself and a decode-only check that runs nothing.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/json.hpp"
#include "common/result.hpp"
#include "proto/flash_options.hpp"
#include "shell/args.hpp"
#include "shell/call.hpp"

namespace tonvexa {

template <class T>
struct is_shell_state : std::false_type {};
template <class S>
struct is_shell_state<std::shared_ptr<S>> : std::true_type {};

template <std::size_t N>
using ArgKeys = std::array<std::string_view, N>;

// Whether shared states are fetched from the registry (a real call) or
// passed over as null (a decode-only check, which has no application).
enum class StateLookup { Fetch, Skip };

template <class T>
Result<T> decode_one_argument(const Call& call, std::string_view key, StateLookup states) {
    if constexpr (is_shell_state<T>::value) {
        if (states == StateLookup::Skip) return T{};
        return decode_state<typename T::element_type>(call, key);
    } else if constexpr (std::is_same_v<T, FlashOptions>) {
        if (const Json* args = std::get_if<Json>(&call.payload)) return read_flash_options_argument(*args);
        auto refused = decode_arg<Json>(call, key);  // the bytes-payload text
        return fail(refused ? std::string("no options") : refused.error());
    } else {
        return decode_arg<T>(call, key);
    }
}

namespace detail {
template <class... A, std::size_t... I>
Result<std::tuple<A...>> decode_in_order(const Call& call, const ArgKeys<sizeof...(A)>& keys, StateLookup states,
                                         std::index_sequence<I...>) {
    if constexpr (sizeof...(A) == 0) {
        (void)call, (void)keys, (void)states;
        return std::tuple<>{};
    }
    std::tuple<std::optional<A>...> parts;
    std::string error;
    // && folds left to right and stops at the first failure.
    const bool ok = ([&] {
        auto value = decode_one_argument<A>(call, keys[I], states);
        if (!value) {
            error = std::move(value.error());
            return false;
        }
        std::get<I>(parts).emplace(std::move(*value));
        return true;
    }() && ...);
    if (!ok) return fail(std::move(error));
    return std::tuple<A...>(std::move(*std::get<I>(parts))...);
}
}  // namespace detail

// The arguments of `call` decoded as A..., the I-th under keys[I].
template <class... A>
Result<std::tuple<A...>> decode_arguments(const Call& call, const ArgKeys<sizeof...(A)>& keys,
                                          StateLookup states = StateLookup::Fetch) {
    return detail::decode_in_order<A...>(call, keys, states, std::index_sequence_for<A...>{});
}

// A decoded argument as JSON, for the decode-only check.
template <class T>
Json argument_json(const T& value) {
    if constexpr (std::is_same_v<T, FlashOptions>) {
        return Json{{"dry_run", value.dry_run},
                    {"allow_flashboot", value.allow_flashboot},
                    {"ignore_flags", value.ignore_flags}};
    } else if constexpr (std::is_same_v<T, std::optional<std::uint16_t>>) {
        return value ? Json(*value) : Json(nullptr);
    } else {
        return Json(value);
    }
}

// Decodes without running anything: the page's arguments as a JSON object
// of their keys (shared states left out), or the error text of the first
// that fails.
template <class... A>
Result<Json> check_arguments(const Call& call, const ArgKeys<sizeof...(A)>& keys) {
    auto decoded = decode_arguments<A...>(call, keys, StateLookup::Skip);
    if (!decoded) return fail(decoded.error());
    Json out = Json::object();
    std::size_t i = 0;
    std::apply(
        [&](const auto&... value) {
            (
                [&] {
                    using T = std::decay_t<decltype(value)>;
                    if constexpr (!is_shell_state<T>::value) out[std::string(keys[i])] = argument_json(value);
                    ++i;
                }(),
                ...);
        },
        *decoded);
    return out;
}

}  // namespace tonvexa
