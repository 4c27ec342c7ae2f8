// Building blocks of the built-in facilities: a facility is a table from
// command name to the function that answers the call. A name that is not in
// the table is left to the shell, which answers "Command {} not found".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/call.hpp"
#include "shell/context.hpp"

namespace tonvexa {

// Answers the call itself, now or later, exactly once.
using FacilityCommand = std::function<void(Call&)>;
using FacilityCommands = std::map<std::string, FacilityCommand, std::less<>>;

// The facility `name` serving `commands` ("plugin:<name>|<command>").
Facility make_facility(std::string name, FacilityCommands commands);

// A command answered at once with the function's result.
FacilityCommand answer_with(std::function<Result<Json>(Call&)> fn);

// A member of a JSON object decoded as T, for the option records that the
// page sends as one argument; absent (or null) members are `fallback`.
// Errors carry the member's name: "invalid type: ..., expected a string at
// `title`".
template <class T>
Result<T> option_member(const Json& object, std::string_view key, T fallback) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    auto value = ArgTraits<T>::from_json(*it);
    if (!value) return fail(value.error() + " at `" + std::string(key) + "`");
    return value;
}

// The facility's shared object of type T in the application's state, made
// on first use. Event loop thread (where facilities run).
template <class T>
std::shared_ptr<T> facility_state(App& app) {
    if (auto existing = app.state().get<T>()) return existing;
    app.state().manage<T>(std::make_shared<T>());
    return app.state().get<T>();
}

}  // namespace tonvexa
