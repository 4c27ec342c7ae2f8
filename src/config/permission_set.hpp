// The page permission set: which built-in shell commands a page may call, from
// which windows and pages, and with which scopes, resolved from permission
// grants over the catalogue once at start-up. Only the resolved form is kept.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "config/permission_catalogue.hpp"

namespace tonvexa {

// Where a page comes from: the application's own pages, or a remote address.
// In a grant a remote address is a wildcard pattern; for a call it is the
// page's address.
struct PageOrigin {
    enum class Kind { Local, Remote };
    Kind kind = Kind::Local;
    std::string address;

    static PageOrigin local() { return {Kind::Local, {}}; }
    static PageOrigin remote(std::string address) { return {Kind::Remote, std::move(address)}; }
    friend bool operator==(const PageOrigin&, const PageOrigin&) = default;
};

// "*" matches any run of characters (none included), "?" exactly one byte;
// every other character matches itself, case included.
bool wildcard_match(std::string_view pattern, std::string_view text);

// A wildcard pattern over window or webview labels, checked when compiled:
// labels are made of ASCII letters, digits, "-", "/", ":" and "_".
class LabelPattern {
public:
    static Result<LabelPattern> compile(std::string_view pattern);

    bool matches(std::string_view label) const { return wildcard_match(pattern_, label); }
    const std::string& text() const { return pattern_; }

private:
    explicit LabelPattern(std::string pattern) : pattern_(std::move(pattern)) {}
    std::string pattern_;
};

// The terms on which a command key is granted.
struct CommandGrant {
    PageOrigin origin;
    std::vector<LabelPattern> window_patterns;
    std::vector<LabelPattern> webview_patterns;
    std::optional<std::uint64_t> scope_id;

    // The origin fits the page, and a webview pattern matches the webview's
    // label or a window pattern the window's label.
    bool admits(std::string_view window, std::string_view webview, const PageOrigin& page) const;
};

// Allowed and denied scope entries.
struct GrantScope {
    std::vector<ScopeValue> allow;
    std::vector<ScopeValue> deny;
    friend bool operator==(const GrantScope&, const GrantScope&) = default;
};

struct PagePermissionSet {
    std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
    std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
    std::map<std::uint64_t, GrantScope> command_scopes;
    std::map<std::string, GrantScope, std::less<>> global_scopes;
    bool checks_app_commands = false;

    // The grants of `key` that admit a call from that window, webview and
    // page; empty when a deny rule matches the call or nothing admits it.
    std::vector<CommandGrant> find_grants(std::string_view key, std::string_view window,
                                          std::string_view webview, const PageOrigin& page) const;
    // The global scope of a facility, or null.
    const GrantScope* global_scope(std::string_view facility) const;
    // A command scope by id, or null.
    const GrantScope* command_scope(std::uint64_t id) const;
};

// A grant before resolution: the terms, and the permissions or sets it names,
// each as "<manifest key>:<identifier>".
struct PermissionGrant {
    PageOrigin origin;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::vector<std::string> permissions;
};

// The application's one grant: window "main", its own pages, the default sets
// of "core", "dialog" and "fs".
PermissionGrant page_grant();

// Resolves grants over the catalogue. Each permission reached contributes its
// allowed commands to `allowed` and its denied ones to `denied`, under the key
// "plugin:<facility>|<command>", one entry per grant. Its scope entries become
// a command scope of those commands; the entries of a permission that names no
// command go to the facility's global scope. Every granted facility whose
// manifest declares scope permissions has a global scope, empty or not.
Result<PagePermissionSet> resolve_page_permission_set(const PermissionCatalogue& catalogue,
                                                      const std::vector<PermissionGrant>& grants);

// The page's set: `page_grant` resolved over `catalogue`.
Result<PagePermissionSet> build_page_permission_set(const PermissionCatalogue& catalogue);

// The key of a built-in command: "plugin:<facility>|<command>".
std::string command_key(std::string_view facility, std::string_view command);

// Splits a called name "plugin:<facility>|<command>" at the first "|" after
// the prefix; the command is empty when there is no "|". Null when the name
// does not begin with "plugin:".
struct PluginCall {
    std::string_view facility;
    std::string_view command;
};
std::optional<PluginCall> split_plugin_call(std::string_view name);

}  // namespace tonvexa
