// The check the shell makes before it runs one of its built-in commands
// (every call whose name begins "plugin:"). The application's permission set
// implements it; the shell only asks.
#pragma once

#include <string_view>

#include "shell/call.hpp"

namespace tonvexa {

class PermissionAuthority {
public:
    virtual ~PermissionAuthority() = default;
    // True when the page in `window` may call the built-in command `name`,
    // given whole as called, e.g. "plugin:window|title". A refused call is
    // answered "Command {} not allowed by ACL".
    virtual bool allows(const CallerWindow& window, std::string_view name) const = 0;
};

// Splits "plugin:<facility>|<command>" at the first "|": the facility and the
// command. False when `name` does not have that form.
bool split_plugin_command(std::string_view name, std::string_view& facility, std::string_view& command);

}  // namespace tonvexa
