#include "config/permission_catalogue.hpp"

#include <algorithm>
#include <utility>

#include "common/text.hpp"

namespace tonvexa {

const ScopeValue* ScopeValue::member(std::string_view name) const {
    const Object* members = object();
    if (members == nullptr) return nullptr;
    auto it = members->find(name);
    return it == members->end() ? nullptr : &it->second;
}

ScopeValue path_scope(std::string pattern) {
    ScopeValue::Object members;
    members.emplace("path", ScopeValue(std::move(pattern)));
    return ScopeValue(std::move(members));
}

const Permission* PermissionManifest::find_permission(std::string_view identifier) const {
    auto it = permissions.find(identifier);
    return it == permissions.end() ? nullptr : &it->second;
}

const PermissionSet* PermissionManifest::find_set(std::string_view identifier) const {
    auto it = permission_sets.find(identifier);
    return it == permission_sets.end() ? nullptr : &it->second;
}

void PermissionManifest::add(Permission permission) {
    std::string key = permission.identifier;
    permissions.insert_or_assign(std::move(key), std::move(permission));
}

void PermissionManifest::add(PermissionSet set) {
    std::string key = set.identifier;
    permission_sets.insert_or_assign(std::move(key), std::move(set));
}

const PermissionManifest* PermissionCatalogue::find(std::string_view key) const {
    auto it = manifests.find(key);
    return it == manifests.end() ? nullptr : &it->second;
}

namespace {

// Depth-first expansion with the chain of sets being expanded, so that a set
// that (directly or not) contains itself is reported instead of recursing
// without end.
class Expander {
public:
    explicit Expander(const PermissionCatalogue& catalogue) : catalogue_(catalogue) {}

    Result<void> member(std::string_view manifest_key, std::string_view member) {
        // A qualified member names another manifest: the key is everything
        // before the last ':' (manifest keys may contain ':' themselves).
        std::string_view key = manifest_key;
        std::string_view identifier = member;
        if (auto colon = member.rfind(':'); colon != std::string_view::npos) {
            key = member.substr(0, colon);
            identifier = member.substr(colon + 1);
        }
        if (key.empty()) return fail(format("permission {} names no manifest", member));
        auto found = catalogue_.manifests.find(key);
        if (found == catalogue_.manifests.end()) {
            return fail(format("unknown permission manifest {}", key));
        }
        const std::string& owner = found->first;
        const PermissionManifest& manifest = found->second;

        if (const Permission* permission = manifest.find_permission(identifier)) {
            auto same = [&](const ReachedPermission& r) { return r.permission == permission; };
            if (std::none_of(reached_.begin(), reached_.end(), same)) {
                reached_.push_back({owner, permission});
            }
            return {};
        }
        const PermissionSet* set = manifest.find_set(identifier);
        if (set == nullptr && manifest.default_set && manifest.default_set->identifier == identifier) {
            set = &*manifest.default_set;
        }
        if (set == nullptr) return fail(format("unknown permission {}:{}", owner, identifier));
        return this->set(owner, *set);
    }

    Result<void> set(std::string_view manifest_key, const PermissionSet& set) {
        if (std::find(chain_.begin(), chain_.end(), &set) != chain_.end()) {
            return fail(format("permission set {}:{} contains itself", manifest_key, set.identifier));
        }
        chain_.push_back(&set);
        for (const std::string& m : set.permissions) {
            if (auto r = member(manifest_key, m); !r) return r;
        }
        chain_.pop_back();
        return {};
    }

    std::vector<ReachedPermission> take() { return std::move(reached_); }

private:
    const PermissionCatalogue& catalogue_;
    std::vector<const PermissionSet*> chain_;
    std::vector<ReachedPermission> reached_;
};

std::string prefixed_id(std::string_view prefix, std::string_view command) {
    std::string id(prefix);
    for (char c : command) id.push_back(c == '_' ? '-' : c);
    return id;
}

}  // namespace

Result<std::vector<ReachedPermission>> expand_member(const PermissionCatalogue& catalogue,
                                                     std::string_view manifest_key,
                                                     std::string_view member) {
    Expander expander(catalogue);
    if (auto r = expander.member(manifest_key, member); !r) return std::unexpected(r.error());
    return expander.take();
}

Result<std::vector<ReachedPermission>> expand_set(const PermissionCatalogue& catalogue,
                                                  std::string_view manifest_key,
                                                  const PermissionSet& set) {
    auto owner = catalogue.manifests.find(manifest_key);
    if (owner == catalogue.manifests.end()) {
        return fail(format("unknown permission manifest {}", manifest_key));
    }
    Expander expander(catalogue);
    if (auto r = expander.set(owner->first, set); !r) return std::unexpected(r.error());
    return expander.take();
}

std::string_view facility_of_manifest(std::string_view manifest_key) {
    constexpr std::string_view core_prefix = "core:";
    if (manifest_key.starts_with(core_prefix)) manifest_key.remove_prefix(core_prefix.size());
    return manifest_key;
}

std::string allow_permission_id(std::string_view command) { return prefixed_id("allow-", command); }
std::string deny_permission_id(std::string_view command) { return prefixed_id("deny-", command); }

PermissionCatalogue build_permission_catalogue() {
    PermissionCatalogue catalogue;
    add_core_manifests(catalogue);
    add_dialog_fs_log_manifests(catalogue);
    return catalogue;
}

}  // namespace tonvexa
