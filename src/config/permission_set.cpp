#include "config/permission_set.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "common/text.hpp"
#include "shell/facility_names.hpp"

namespace tonvexa {

bool wildcard_match(std::string_view pattern, std::string_view text) {
    // Greedy matching with one backtrack point: the last "*" seen and the text
    // position it was tried at. Linear in practice, never exponential.
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

Result<LabelPattern> LabelPattern::compile(std::string_view pattern) {
    if (pattern.empty()) return fail("invalid label pattern: empty");
    for (char c : pattern) {
        const bool label_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '/' || c == ':' || c == '_';
        if (!label_char && c != '*' && c != '?') {
            return fail(format("invalid label pattern {}: a label has no character '{}'", pattern, c));
        }
    }
    return LabelPattern(std::string(pattern));
}

bool CommandGrant::admits(std::string_view window, std::string_view webview, const PageOrigin& page) const {
    if (origin.kind != page.kind) return false;
    if (origin.kind == PageOrigin::Kind::Remote && !wildcard_match(origin.address, page.address)) return false;
    auto matching = [](const std::vector<LabelPattern>& patterns, std::string_view label) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const LabelPattern& p) { return p.matches(label); });
    };
    return matching(webview_patterns, webview) || matching(window_patterns, window);
}

std::vector<CommandGrant> PagePermissionSet::find_grants(std::string_view key, std::string_view window,
                                                         std::string_view webview,
                                                         const PageOrigin& page) const {
    if (auto d = denied.find(key); d != denied.end()) {
        for (const CommandGrant& g : d->second) {
            if (g.admits(window, webview, page)) return {};
        }
    }
    std::vector<CommandGrant> admitting;
    if (auto a = allowed.find(key); a != allowed.end()) {
        for (const CommandGrant& g : a->second) {
            if (g.admits(window, webview, page)) admitting.push_back(g);
        }
    }
    return admitting;
}

const GrantScope* PagePermissionSet::global_scope(std::string_view facility) const {
    auto it = global_scopes.find(facility);
    return it == global_scopes.end() ? nullptr : &it->second;
}

const GrantScope* PagePermissionSet::command_scope(std::uint64_t id) const {
    auto it = command_scopes.find(id);
    return it == command_scopes.end() ? nullptr : &it->second;
}

PermissionGrant page_grant() {
    return PermissionGrant{PageOrigin::local(), {"main"}, {}, {"core:default", "dialog:default", "fs:default"}};
}

std::string command_key(std::string_view facility, std::string_view command) {
    std::string key(kPluginPrefix);
    key.append(facility);
    key.push_back('|');
    key.append(command);
    return key;
}

std::optional<PluginCall> split_plugin_call(std::string_view name) {
    if (!name.starts_with(kPluginPrefix)) return std::nullopt;
    name.remove_prefix(kPluginPrefix.size());
    const std::size_t bar = name.find('|');
    if (bar == std::string_view::npos) return PluginCall{name, {}};
    return PluginCall{name.substr(0, bar), name.substr(bar + 1)};
}

namespace {

Result<std::vector<LabelPattern>> compile_all(const std::vector<std::string>& patterns) {
    std::vector<LabelPattern> out;
    for (const std::string& p : patterns) {
        auto compiled = LabelPattern::compile(p);
        if (!compiled) return std::unexpected(compiled.error());
        out.push_back(std::move(*compiled));
    }
    return out;
}

bool declares_scopes(const PermissionManifest& manifest) {
    return std::any_of(manifest.permissions.begin(), manifest.permissions.end(),
                       [](const auto& entry) { return entry.second.scope_allow.has_value(); });
}

class Resolver {
public:
    explicit Resolver(const PermissionCatalogue& catalogue) : catalogue_(catalogue) {}

    Result<void> grant(std::size_t index, const PermissionGrant& grant) {
        auto windows = compile_all(grant.windows);
        if (!windows) return std::unexpected(windows.error());
        auto webviews = compile_all(grant.webviews);
        if (!webviews) return std::unexpected(webviews.error());
        const CommandGrant terms{grant.origin, std::move(*windows), std::move(*webviews), std::nullopt};

        std::vector<ReachedPermission> reached;
        for (const std::string& name : grant.permissions) {
            auto expanded = expand_member(catalogue_, {}, name);
            if (!expanded) return std::unexpected(expanded.error());
            for (const ReachedPermission& r : *expanded) {
                auto same = [&](const ReachedPermission& o) { return o.permission == r.permission; };
                if (std::none_of(reached.begin(), reached.end(), same)) reached.push_back(r);
            }
        }
        for (const ReachedPermission& r : reached) add(index, terms, r);
        return {};
    }

    PagePermissionSet take() { return std::move(set_); }

private:
    void add(std::size_t index, const CommandGrant& terms, const ReachedPermission& reached) {
        const Permission& permission = *reached.permission;
        const std::string facility(facility_of_manifest(reached.manifest_key));
        if (declares_scopes(*catalogue_.find(reached.manifest_key))) set_.global_scopes[facility];

        std::optional<std::uint64_t> scope_id;
        if (permission.scope_allow && !permission.scope_allow->empty()) {
            if (permission.commands_allow.empty() && permission.commands_deny.empty()) {
                auto& global = set_.global_scopes[facility].allow;
                global.insert(global.end(), permission.scope_allow->begin(), permission.scope_allow->end());
            } else {
                scope_id = next_scope_id_++;
                set_.command_scopes[*scope_id] = GrantScope{*permission.scope_allow, {}};
            }
        }
        CommandGrant grant = terms;
        grant.scope_id = scope_id;
        for (const std::string& command : permission.commands_allow) put(set_.allowed, index, facility, command, grant);
        for (const std::string& command : permission.commands_deny) put(set_.denied, index, facility, command, grant);
    }

    // One entry per key, grant and scope: a command reached through several
    // permissions of the same grant is granted once.
    void put(std::map<std::string, std::vector<CommandGrant>, std::less<>>& table, std::size_t index,
             std::string_view facility, std::string_view command, const CommandGrant& grant) {
        std::string key = command_key(facility, command);
        auto mark = std::make_tuple(&table, key, index, grant.scope_id);
        if (!seen_.insert(std::move(mark)).second) return;
        table[std::move(key)].push_back(grant);
    }

    const PermissionCatalogue& catalogue_;
    PagePermissionSet set_;
    std::uint64_t next_scope_id_ = 0;
    std::set<std::tuple<const void*, std::string, std::size_t, std::optional<std::uint64_t>>> seen_;
};

}  // namespace

Result<PagePermissionSet> resolve_page_permission_set(const PermissionCatalogue& catalogue,
                                                      const std::vector<PermissionGrant>& grants) {
    Resolver resolver(catalogue);
    for (std::size_t i = 0; i < grants.size(); ++i) {
        if (auto r = resolver.grant(i, grants[i]); !r) return std::unexpected(r.error());
    }
    return resolver.take();
}

Result<PagePermissionSet> build_page_permission_set(const PermissionCatalogue& catalogue) {
    return resolve_page_permission_set(catalogue, {page_grant()});
}

}  // namespace tonvexa
