#include "config/permission_authority.hpp"

#include <utility>

namespace tonvexa {

PagePermissionAuthority::PagePermissionAuthority(PermissionCatalogue catalogue, PagePermissionSet set)
    : catalogue_(std::move(catalogue)), set_(std::move(set)) {}

PageOrigin page_origin_of(const CallerWindow& window) {
    return window.local ? PageOrigin::local() : PageOrigin::remote(window.origin);
}

std::vector<CommandGrant> PagePermissionAuthority::admitting_grants(const CallerWindow& window,
                                                                    std::string_view name) const {
    if (!split_plugin_call(name)) return {};
    std::lock_guard guard(lock_);
    return set_.find_grants(name, window.label, window.label, page_origin_of(window));
}

bool PagePermissionAuthority::allows(const CallerWindow& window, std::string_view name) const {
    return !admitting_grants(window, name).empty();
}

Json scope_value_json(const ScopeValue& value) {
    if (const std::string* text = value.text()) return Json(*text);
    Json out = Json::object();
    for (const auto& [key, member] : *value.object()) out[key] = scope_value_json(member);
    return out;
}

CallScopes PagePermissionAuthority::call_scopes(const CallerWindow& window, std::string_view name) const {
    const std::vector<CommandGrant> grants = admitting_grants(window, name);
    CallScopes out;
    if (grants.empty()) return out;
    auto append = [&out](const GrantScope& scope) {
        for (const ScopeValue& v : scope.allow) out.allow.push_back(scope_value_json(v));
        for (const ScopeValue& v : scope.deny) out.deny.push_back(scope_value_json(v));
    };
    std::lock_guard guard(lock_);
    if (const GrantScope* global = set_.global_scope(split_plugin_call(name)->facility)) append(*global);
    for (const CommandGrant& g : grants) {
        if (!g.scope_id) continue;
        if (const GrantScope* scope = set_.command_scope(*g.scope_id)) append(*scope);
    }
    return out;
}

Result<std::shared_ptr<const PagePermissionAuthority>> make_permission_authority() {
    PermissionCatalogue catalogue = build_permission_catalogue();
    auto set = build_page_permission_set(catalogue);
    if (!set) return std::unexpected(set.error());
    return std::make_shared<const PagePermissionAuthority>(std::move(catalogue), std::move(*set));
}

}  // namespace tonvexa
