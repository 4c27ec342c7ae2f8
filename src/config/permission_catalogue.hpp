// The permission catalogue: for each built-in facility of the shell, the
// permissions that a permission set can name (which commands they allow or
// deny, which scope entries they carry) and the named sets of them. Built in
// memory once at start-up and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace tonvexa {

// A scope entry: a text, or an object of named members. Every entry of this
// catalogue is an object with the single member "path" holding a path pattern.
class ScopeValue {
public:
    using Object = std::map<std::string, ScopeValue, std::less<>>;

    ScopeValue(std::string text) : value_(std::move(text)) {}
    ScopeValue(Object object) : value_(std::move(object)) {}

    // The text, or null when this is an object.
    const std::string* text() const { return std::get_if<std::string>(&value_); }
    // The object, or null when this is a text.
    const Object* object() const { return std::get_if<Object>(&value_); }
    // A member of the object, or null (also when this is a text).
    const ScopeValue* member(std::string_view name) const;

    friend bool operator==(const ScopeValue&, const ScopeValue&) = default;

private:
    std::variant<std::string, Object> value_;
};

// The object {"path": pattern}.
ScopeValue path_scope(std::string pattern);

struct Permission {
    std::string identifier;
    std::vector<std::string> commands_allow;
    std::vector<std::string> commands_deny;
    std::optional<std::vector<ScopeValue>> scope_allow;
};

struct PermissionSet {
    std::string identifier;
    // Identifiers of permissions or of sets of the same manifest, or
    // "<manifest key>:<identifier>" for a member of another manifest.
    std::vector<std::string> permissions;
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission, std::less<>> permissions;
    std::map<std::string, PermissionSet, std::less<>> permission_sets;

    // Exact look-ups, case included; null when absent. A set is never found
    // as a permission, nor a permission as a set.
    const Permission* find_permission(std::string_view identifier) const;
    const PermissionSet* find_set(std::string_view identifier) const;
    // Inserts a permission under its identifier.
    void add(Permission permission);
    void add(PermissionSet set);
};

struct PermissionCatalogue {
    std::map<std::string, PermissionManifest, std::less<>> manifests;

    const PermissionManifest* find(std::string_view key) const;
};

// A permission reached by expanding a set, and the key of its manifest.
struct ReachedPermission {
    std::string_view manifest_key;
    const Permission* permission;
};

// Expands a member reference, made from within the manifest `manifest_key`:
// a permission stands for itself; a set (the default set included, under its
// identifier) for its members in order, recursively. "<key>:<identifier>"
// names a member of the manifest <key>. A permission reached twice is listed
// once, at its first place. Fails on an unknown name or a set that contains
// itself.
Result<std::vector<ReachedPermission>> expand_member(const PermissionCatalogue& catalogue,
                                                     std::string_view manifest_key,
                                                     std::string_view member);

// The same for each member of `set`, concatenated (duplicates removed).
Result<std::vector<ReachedPermission>> expand_set(const PermissionCatalogue& catalogue,
                                                  std::string_view manifest_key,
                                                  const PermissionSet& set);

// The facility name that calls use for a manifest: "core:window" -> "window";
// the other keys stand for themselves.
std::string_view facility_of_manifest(std::string_view manifest_key);

// The whole catalogue: "core", the nine "core:" facility manifests, "dialog",
// "fs" and "log".
PermissionCatalogue build_permission_catalogue();

// The parts of the catalogue, each inserting its manifests.
void add_core_manifests(PermissionCatalogue& catalogue);
void add_dialog_fs_log_manifests(PermissionCatalogue& catalogue);

// "allow-"/"deny-" followed by the command name with every "_" turned into "-".
std::string allow_permission_id(std::string_view command);
std::string deny_permission_id(std::string_view command);

}  // namespace tonvexa
