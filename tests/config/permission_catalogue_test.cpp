#include "config/permission_catalogue.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/facility_names.hpp"

namespace tonvexa {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

class Catalogue : public ::testing::Test {
protected:
    static void SetUpTestSuite() { catalogue_ = new PermissionCatalogue(build_permission_catalogue()); }
    static void TearDownTestSuite() { delete catalogue_; }

    static const PermissionManifest& manifest(std::string_view key) {
        const PermissionManifest* m = catalogue_->find(key);
        if (m == nullptr) throw std::runtime_error("no manifest " + std::string(key));
        return *m;
    }
    static const Permission& permission(std::string_view key, std::string_view id) {
        const Permission* p = manifest(key).find_permission(id);
        if (p == nullptr) throw std::runtime_error("no permission " + std::string(id));
        return *p;
    }
    static std::size_t scope_entries(const PermissionManifest& m) {
        std::size_t n = 0;
        for (const auto& [id, p] : m.permissions) n += p.scope_allow ? p.scope_allow->size() : 0;
        return n;
    }
    static Strings reached_ids(const std::vector<ReachedPermission>& reached) {
        Strings ids;
        for (const auto& r : reached) ids.push_back(r.permission->identifier);
        return ids;
    }

    static inline PermissionCatalogue* catalogue_ = nullptr;
};

TEST_F(Catalogue, ThirteenManifestsInByteOrder) {
    Strings keys;
    for (const auto& [key, m] : catalogue_->manifests) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                  "core:resources", "core:tray", "core:webview", "core:window", "dialog",
                                  "fs", "log"));
}

TEST_F(Catalogue, ManifestSizes) {
    struct Case {
        std::string_view key;
        std::size_t permissions, sets, scope_entries, default_members;
    };
    const Case cases[] = {
        {"core", 0, 0, 0, 9},           {"core:app", 30, 0, 0, 8},     {"core:event", 8, 0, 0, 4},
        {"core:image", 10, 0, 0, 5},    {"core:menu", 44, 0, 0, 22},   {"core:path", 16, 0, 0, 8},
        {"core:resources", 2, 0, 0, 1}, {"core:tray", 24, 0, 0, 12},   {"core:webview", 36, 0, 0, 4},
        {"core:window", 156, 0, 0, 28}, {"dialog", 10, 0, 0, 3},       {"fs", 140, 151, 145, 3},
        {"log", 2, 0, 0, 1},
    };
    std::size_t core_permissions = 0, core_defaults = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const PermissionManifest& m = manifest(c.key);
        EXPECT_EQ(m.permissions.size(), c.permissions);
        EXPECT_EQ(m.permission_sets.size(), c.sets);
        EXPECT_EQ(scope_entries(m), c.scope_entries);
        ASSERT_TRUE(m.default_set.has_value());
        EXPECT_EQ(m.default_set->identifier, "default");
        EXPECT_EQ(m.default_set->permissions.size(), c.default_members);
        if (c.key.starts_with("core:")) {
            core_permissions += c.permissions;
            core_defaults += c.default_members;
        }
    }
    EXPECT_EQ(core_permissions, 326u);
    EXPECT_EQ(core_defaults, 92u);
}

TEST_F(Catalogue, DefaultSetOrders) {
    EXPECT_THAT(manifest("core").default_set->permissions,
                ElementsAre("core:path:default", "core:event:default", "core:window:default",
                            "core:webview:default", "core:app:default", "core:image:default",
                            "core:resources:default", "core:menu:default", "core:tray:default"));
    EXPECT_THAT(manifest("dialog").default_set->permissions, ElementsAre("allow-message", "allow-save", "allow-open"));
    EXPECT_THAT(manifest("fs").default_set->permissions,
                ElementsAre("create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"));
    EXPECT_THAT(manifest("log").default_set->permissions, ElementsAre("allow-log"));
    EXPECT_THAT(manifest("core:path").default_set->permissions,
                ElementsAre("allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
                            "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"));
    const std::string shell_version = allow_permission_id(kShellVersionCommand);
    EXPECT_THAT(manifest("core:app").default_set->permissions,
                ElementsAre("allow-version", "allow-name", shell_version, "allow-identifier",
                            "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
                            "allow-supports-multiple-windows"));
    EXPECT_THAT(manifest("core:webview").default_set->permissions,
                ElementsAre("allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                            "allow-internal-toggle-devtools"));
    const Strings window = manifest("core:window").default_set->permissions;
    EXPECT_EQ(window.front(), "allow-get-all-windows");
    EXPECT_EQ(window.back(), "allow-internal-toggle-maximize");
}

// The rule of the nine core facility manifests: an allow and a deny permission
// per command, each naming exactly that command, no scope, no sets; the
// default set names allow permissions of the same manifest.
TEST_F(Catalogue, CoreFacilityManifestsFollowTheirRule) {
    for (const auto& [key, m] : catalogue_->manifests) {
        if (!key.starts_with("core:")) continue;
        SCOPED_TRACE(key);
        EXPECT_THAT(m.permission_sets, IsEmpty());
        for (const auto& [id, p] : m.permissions) {
            EXPECT_EQ(id, p.identifier);
            EXPECT_FALSE(p.scope_allow.has_value()) << id;
            const bool allow = id.starts_with("allow-");
            ASSERT_TRUE(allow || id.starts_with("deny-")) << id;
            const Strings& named = allow ? p.commands_allow : p.commands_deny;
            const Strings& other = allow ? p.commands_deny : p.commands_allow;
            ASSERT_EQ(named.size(), 1u) << id;
            EXPECT_THAT(other, IsEmpty()) << id;
            EXPECT_EQ(allow ? allow_permission_id(named[0]) : deny_permission_id(named[0]), id);
            const std::string twin = allow ? deny_permission_id(named[0]) : allow_permission_id(named[0]);
            EXPECT_NE(m.find_permission(twin), nullptr) << twin;
        }
        for (const std::string& member : m.default_set->permissions) {
            EXPECT_TRUE(member.starts_with("allow-")) << member;
            EXPECT_NE(m.find_permission(member), nullptr) << member;
        }
    }
}

TEST_F(Catalogue, CorePermissionsNameOnlyTheirOwnCommand) {
    struct Case {
        std::string_view key;
        std::string id;
        Strings allows, denies;
    };
    const Case cases[] = {
        {"core:menu", "allow-set-as-windows-menu-for-nsapp", {"set_as_windows_menu_for_nsapp"}, {}},
        {"core:menu", "deny-set-as-windows-menu-for-nsapp", {}, {"set_as_windows_menu_for_nsapp"}},
        {"core:menu", "allow-set-as-app-menu", {"set_as_app_menu"}, {}},
        {"core:resources", "allow-close", {"close"}, {}},
        {"core:window", "allow-close", {"close"}, {}},
        {"core:window", "deny-close", {}, {"close"}},
        {"core:app", allow_permission_id(kShellVersionCommand), {std::string(kShellVersionCommand)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::string(c.id));
        const Permission& p = permission(c.key, c.id);
        EXPECT_EQ(p.commands_allow, c.allows);
        EXPECT_EQ(p.commands_deny, c.denies);
    }
    // "close" of the window facility is not granted by default; that of resources is.
    EXPECT_THAT(manifest("core:resources").default_set->permissions, ElementsAre("allow-close"));
    const Strings& window = manifest("core:window").default_set->permissions;
    EXPECT_EQ(std::count(window.begin(), window.end(), "allow-close"), 0);
}

TEST_F(Catalogue, DefaultSetsGrantShareOfCommands) {
    struct Case {
        std::string_view key;
        std::size_t granted, commands;
    };
    const Case cases[] = {
        {"core:app", 8, 15},  {"core:event", 4, 4},      {"core:image", 5, 5},
        {"core:menu", 22, 22}, {"core:path", 8, 8},      {"core:resources", 1, 1},
        {"core:tray", 12, 12}, {"core:webview", 4, 18}, {"core:window", 28, 78},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const PermissionManifest& m = manifest(c.key);
        EXPECT_EQ(m.permissions.size(), 2 * c.commands);
        Strings granted = m.default_set->permissions;
        std::sort(granted.begin(), granted.end());
        EXPECT_EQ(std::unique(granted.begin(), granted.end()), granted.end()) << "a member listed twice";
        EXPECT_EQ(granted.size(), c.granted);
    }
}

TEST_F(Catalogue, DialogPermissions) {
    struct Case {
        std::string_view id;
        Strings allows, denies;
    };
    const Case cases[] = {
        {"allow-ask", {"message"}, {}},     {"allow-confirm", {"message"}, {}},
        {"allow-message", {"message"}, {}}, {"allow-open", {"open"}, {}},
        {"allow-save", {"save"}, {}},       {"deny-ask", {}, {"message"}},
        {"deny-confirm", {}, {"message"}},  {"deny-message", {}, {"message"}},
        {"deny-open", {}, {"open"}},        {"deny-save", {}, {"save"}},
    };
    const PermissionManifest& dialog = manifest("dialog");
    ASSERT_EQ(dialog.permissions.size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const Permission& p = permission("dialog", c.id);
        EXPECT_EQ(p.commands_allow, c.allows);
        EXPECT_EQ(p.commands_deny, c.denies);
        EXPECT_FALSE(p.scope_allow.has_value());
    }
    EXPECT_THAT(dialog.permission_sets, IsEmpty());
}

TEST_F(Catalogue, FsAllowSideExceptions) {
    struct Case {
        std::string_view id;
        Strings allows, denies;
    };
    const Case cases[] = {
        {"allow-write-file", {"write_file", "open", "write"}, {}},
        {"deny-write-file", {}, {"write_file"}},
        {"allow-read-text-file-lines", {"read_text_file_lines", "read_text_file_lines_next"}, {}},
        {"deny-read-text-file-lines", {}, {"read_text_file_lines"}},
        {"allow-read-text-file-lines-next", {"read_text_file_lines_next"}, {}},
        {"allow-start-accessing-security-scoped-resource", {"start_accessing_security_scoped_resource"}, {}},
        {"deny-remove", {}, {"remove"}},
        {"create-app-specific-dirs", {"mkdir", "scope-app-index"}, {}},
        {"read-app-specific-dirs-recursive",
         {"read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "exists",
          "scope-app-recursive"},
         {}},
        {"read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}, {}},
        {"deny-webview-data-linux", {}, {}},
        {"deny-webview-data-windows", {}, {}},
        {"scope", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const Permission& p = permission("fs", c.id);
        EXPECT_EQ(p.commands_allow, c.allows);
        EXPECT_EQ(p.commands_deny, c.denies);
        EXPECT_FALSE(p.scope_allow.has_value());
    }
}

TEST_F(Catalogue, FsScopePermissions) {
    struct Case {
        std::string_view id;
        Strings paths;
    };
    const Case cases[] = {
        {"scope-app-index", {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}},
        {"scope-app",
         {"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA", "$APPLOCALDATA/*", "$APPCACHE",
          "$APPCACHE/*", "$APPLOG", "$APPLOG/*"}},
        {"scope-app-recursive",
         {"$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA", "$APPLOCALDATA/**",
          "$APPCACHE", "$APPCACHE/**", "$APPLOG", "$APPLOG/**"}},
        {"scope-appdata-recursive", {"$APPDATA", "$APPDATA/**"}},
        {"scope-applocaldata", {"$APPLOCALDATA", "$APPLOCALDATA/*"}},
        {"scope-video-index", {"$VIDEO"}},
        {"scope-exe", {"$EXE", "$EXE/*"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const Permission& p = permission("fs", c.id);
        EXPECT_THAT(p.commands_allow, IsEmpty());
        EXPECT_THAT(p.commands_deny, IsEmpty());
        ASSERT_TRUE(p.scope_allow.has_value());
        Strings paths;
        for (const ScopeValue& v : *p.scope_allow) {
            const ScopeValue* path = v.member("path");
            ASSERT_NE(path, nullptr);
            ASSERT_NE(path->text(), nullptr);
            paths.push_back(*path->text());
        }
        EXPECT_EQ(paths, c.paths);
    }
}

// Every scope entry is an object with the single text member "path"; only
// the 75 "scope-<group>[-index|-recursive]" permissions carry scope entries.
TEST_F(Catalogue, OnlyScopePermissionsCarryScopes) {
    std::size_t scoped = 0;
    for (const auto& [key, m] : catalogue_->manifests) {
        for (const auto& [id, p] : m.permissions) {
            const bool scope_permission = key == "fs" && id.starts_with("scope-");
            EXPECT_EQ(p.scope_allow.has_value(), scope_permission) << key << " " << id;
            if (!p.scope_allow) continue;
            ++scoped;
            for (const ScopeValue& v : *p.scope_allow) {
                ASSERT_NE(v.object(), nullptr) << id;
                EXPECT_EQ(v.object()->size(), 1u) << id;
                const ScopeValue* path = v.member("path");
                ASSERT_NE(path, nullptr) << id;
                EXPECT_NE(path->text(), nullptr) << id;
            }
        }
    }
    EXPECT_EQ(scoped, 75u);
}

TEST_F(Catalogue, FsSets) {
    const PermissionManifest& fs = manifest("fs");
    struct Case {
        std::string_view id;
        Strings members;
    };
    const Case cases[] = {
        {"allow-app-meta", {"read-meta", "scope-app-index"}},
        {"allow-appdata-read-recursive", {"read-all", "scope-appdata-recursive"}},
        {"allow-home-write", {"write-all", "scope-home"}},
        {"allow-temp-meta-recursive", {"read-meta", "scope-temp-recursive"}},
        {"deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}},
    };
    for (const Case& c : cases) {
        const PermissionSet* set = fs.find_set(c.id);
        ASSERT_NE(set, nullptr) << c.id;
        EXPECT_EQ(set->identifier, c.id);
        EXPECT_EQ(set->permissions, c.members) << c.id;
    }
    // Every member of every set names a permission of the manifest.
    for (const auto& [id, set] : fs.permission_sets) {
        for (const std::string& member : set.permissions) EXPECT_NE(fs.find_permission(member), nullptr) << id;
    }
}

TEST_F(Catalogue, SetsAndPermissionsAreFoundOnlyInTheirOwnTable) {
    const PermissionManifest& fs = manifest("fs");
    EXPECT_EQ(fs.find_permission("deny-default"), nullptr);
    EXPECT_NE(fs.find_set("deny-default"), nullptr);
    EXPECT_EQ(fs.find_set("read-all"), nullptr);
    EXPECT_NE(fs.find_permission("read-all"), nullptr);
    EXPECT_EQ(fs.find_permission("Read-All"), nullptr);
    EXPECT_EQ(manifest("dialog").find_permission("allow-Open"), nullptr);
    EXPECT_EQ(catalogue_->find("FS"), nullptr);
    for (const auto& [key, m] : catalogue_->manifests) {
        for (const auto& [id, set] : m.permission_sets) EXPECT_EQ(m.find_permission(id), nullptr) << key << id;
    }
}

TEST_F(Catalogue, LogManifestServesNoGrant) {
    EXPECT_EQ(permission("log", "allow-log").commands_allow, Strings{"log"});
    EXPECT_EQ(permission("log", "deny-log").commands_deny, Strings{"log"});
    EXPECT_THAT(manifest("log").permission_sets, IsEmpty());
}

TEST_F(Catalogue, FsDefaultSetExpansion) {
    const PermissionManifest& fs = manifest("fs");
    auto reached = expand_set(*catalogue_, "fs", *fs.default_set);
    ASSERT_TRUE(reached) << reached.error();
    EXPECT_THAT(reached_ids(*reached), ElementsAre("create-app-specific-dirs", "read-app-specific-dirs-recursive",
                                                   "deny-webview-data-linux", "deny-webview-data-windows"));
    Strings allowed, denied;
    for (const auto& r : *reached) {
        EXPECT_EQ(r.manifest_key, "fs");
        allowed.insert(allowed.end(), r.permission->commands_allow.begin(), r.permission->commands_allow.end());
        denied.insert(denied.end(), r.permission->commands_deny.begin(), r.permission->commands_deny.end());
        EXPECT_FALSE(r.permission->scope_allow.has_value());
    }
    EXPECT_THAT(allowed, ElementsAre("mkdir", "scope-app-index", "read_dir", "read_file", "read_text_file",
                                     "read_text_file_lines", "read_text_file_lines_next", "exists",
                                     "scope-app-recursive"));
    EXPECT_THAT(denied, IsEmpty());
}

TEST_F(Catalogue, CoreDefaultExpandsAcrossManifests) {
    auto reached = expand_member(*catalogue_, "", "core:default");
    ASSERT_TRUE(reached) << reached.error();
    EXPECT_EQ(reached->size(), 92u);
    EXPECT_EQ(reached->front().manifest_key, "core:path");
    EXPECT_EQ(reached->front().permission->identifier, "allow-resolve-directory");
    EXPECT_EQ(reached->back().manifest_key, "core:tray");
    // A single permission stands for itself; a qualified name reaches into its manifest.
    auto one = expand_member(*catalogue_, "fs", "dialog:allow-ask");
    ASSERT_TRUE(one) << one.error();
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].manifest_key, "dialog");
}

TEST(PermissionExpansion, FaultyReferencesAreErrors) {
    PermissionCatalogue catalogue;
    PermissionManifest m;
    m.add(Permission{"allow-x", {"x"}, {}, std::nullopt});
    m.add(PermissionSet{"loop-a", {"allow-x", "loop-b"}});
    m.add(PermissionSet{"loop-b", {"loop-a"}});
    m.add(PermissionSet{"twice", {"allow-x", "allow-x"}});
    m.add(PermissionSet{"dangling", {"allow-y"}});
    catalogue.manifests.emplace("m", std::move(m));

    struct Case {
        std::string_view member;
        std::string_view error;
    };
    const Case cases[] = {
        {"loop-a", "permission set m:loop-a contains itself"},
        {"dangling", "unknown permission m:allow-y"},
        {"other:allow-x", "unknown permission manifest other"},
        {"ALLOW-X", "unknown permission m:ALLOW-X"},
    };
    for (const Case& c : cases) {
        auto r = expand_member(catalogue, "m", c.member);
        ASSERT_FALSE(r) << c.member;
        EXPECT_EQ(r.error(), c.error);
    }
    auto twice = expand_member(catalogue, "m", "twice");
    ASSERT_TRUE(twice) << twice.error();
    EXPECT_EQ(twice->size(), 1u);
}

}  // namespace
}  // namespace tonvexa
