// The shell's permission authority of this application: the permission
// catalogue and the page's permission set, consulted for every call of a
// built-in command ("plugin:<facility>|<command>").
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "config/permission_catalogue.hpp"
#include "config/permission_set.hpp"
#include "shell/facility_scopes.hpp"
#include "shell/permissions.hpp"

namespace tonvexa {

class PagePermissionAuthority : public PermissionAuthority, public ScopeAuthority {
public:
    PagePermissionAuthority(PermissionCatalogue catalogue, PagePermissionSet set);

    // Admitted when the whole name is a key of the set, no deny rule matches
    // and a grant admits the calling window (its web view carries the same
    // label) and page. Names without the "plugin:" prefix are never looked
    // up and never admitted here.
    bool allows(const CallerWindow& window, std::string_view name) const override;

    // The global scope of the call's facility and the command scopes of the
    // admitting grants, as JSON; empty when the call is not admitted.
    CallScopes call_scopes(const CallerWindow& window, std::string_view name) const override;

    // The admitting grants of a call; empty when it is refused.
    std::vector<CommandGrant> admitting_grants(const CallerWindow& window, std::string_view name) const;

    const PermissionCatalogue& catalogue() const { return catalogue_; }
    const PagePermissionSet& permission_set() const { return set_; }

private:
    // Look-ups take the lock, as the shell's calls may come from any thread.
    mutable std::mutex lock_;
    PermissionCatalogue catalogue_;
    PagePermissionSet set_;
};

// The page origin of a caller: the application's own pages, or the page's
// origin as a remote address.
PageOrigin page_origin_of(const CallerWindow& window);

// The scope entry as JSON: a text, or an object of its members.
Json scope_value_json(const ScopeValue& value);

// The catalogue and the page's set, built and resolved. Fails only on a
// fault in the compiled-in tables.
Result<std::shared_ptr<const PagePermissionAuthority>> make_permission_authority();

}  // namespace tonvexa
