// The scopes that a call of a built-in command brings to its facility: the
// facility's global scope and the command scopes of the grants that admitted
// the call. The application's permission authority provides them.
#pragma once

#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "shell/call.hpp"

namespace tonvexa {

struct CallScopes {
    std::vector<Json> allow;
    std::vector<Json> deny;
};

// Implemented by a permission authority that keeps scopes.
class ScopeAuthority {
public:
    virtual ~ScopeAuthority() = default;
    // The scopes of the call `name` from `window`; empty when it is not
    // admitted.
    virtual CallScopes call_scopes(const CallerWindow& window, std::string_view name) const = 0;
};

// The scopes of `call` from the application's permission authority; none
// when the authority keeps no scopes.
CallScopes scopes_of_call(const Call& call);

}  // namespace tonvexa
