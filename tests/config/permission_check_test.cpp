// The check of built-in commands as the shell applies it, through the
// headless back end with the application's permission authority: which calls
// pass on to a facility, which are refused with "Command {} not allowed by
// ACL", and that the program's own commands are never looked up in the set
// but are refused to pages that are not the application's own.
#include "config/permission_authority.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/config/page_keys.hpp"
#include "shell/core.hpp"
#include "shell/facility_core.hpp"
#include "tests/shell/fixture.hpp"

namespace tonvexa {
namespace {

using ::testing::HasSubstr;
using test::expected_page_keys;
using test::HeadlessApp;
using test::Strings;

std::shared_ptr<const PagePermissionAuthority> authority() {
    auto made = make_permission_authority();
    if (!made) throw std::runtime_error(made.error());
    return *made;
}

// Window "main" and a second window "other", both on the application's page,
// the page's authority, and one of the program's own commands.
HeadlessApp checked_app() {
    AppContext ctx = test::main_window_context();
    WindowDefinition other;
    other.label = "other";
    ctx.config.windows.push_back(other);
    ctx.permissions = authority();
    AppBuilder builder;
    builder.invoke_handler([](Call& call) {
        if (call.name != "list_devices") return false;
        call.resolve(Json::array());
        return true;
    });
    return HeadlessApp(std::move(builder), std::move(ctx));
}

Result<Json> refused(const std::string& name) { return fail("Command " + name + " not allowed by ACL"); }

bool is_acl_refusal(const Result<Json>& answer) {
    return !answer && answer.error().ends_with(" not allowed by ACL");
}

TEST(PermissionCheck, GrantedCallsFromMainPassTheCheck) {
    HeadlessApp app = checked_app();
    // No facility is registered in this application: an admitted call goes
    // on and finds no handler.
    for (std::string name : {"plugin:window|title", "plugin:path|join", "plugin:dialog|open", "plugin:fs|read_file",
                             "plugin:fs|scope-app-index", "plugin:tray|new"}) {
        EXPECT_EQ(app.call(name), Result<Json>(fail("Command " + name + " not found"))) << name;
    }
}

TEST(PermissionCheck, RefusedCalls) {
    HeadlessApp app = checked_app();
    struct Case {
        std::string name, window, origin;
    };
    const Case cases[] = {
        {"plugin:window|set_title", "main", "local"},
        {"plugin:window|close", "main", "local"},
        {"plugin:window|create", "main", "local"},
        {"plugin:fs|write_file", "main", "local"},
        {"plugin:fs|remove", "main", "local"},
        {"plugin:fs|read", "main", "local"},  // granted by no default set
        {"plugin:log|log", "main", "local"},
        {"plugin:fs", "main", "local"},
        {"plugin:", "main", "local"},
        {"plugin:|title", "main", "local"},
        {"plugin:window|", "main", "local"},
        {"plugin:Window|title", "main", "local"},
        {"plugin:window|Title", "main", "local"},
        {"plugin:window|title ", "main", "local"},
        {"plugin:window|title|x", "main", "local"},
        {"plugin:core:window|title", "main", "local"},
        {"plugin:window|title", "other", "local"},
        {"plugin:fs|read_file", "other", "local"},
        {"plugin:window|title", "main", "https://example.com/"},
        {"plugin:dialog|open", "main", "http://localhost:1420/"},
        {"plugin:path|join", "main", "tonvexa://elsewhere/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app.call(c.name, Json::object(), c.origin, c.window), refused(c.name))
            << c.name << " from " << c.window << " at " << c.origin;
    }
}

// The 104 keys pass from window "main" on the application's page and from
// nowhere else; every other command of the catalogue is refused everywhere.
TEST(PermissionCheck, SweepOfTheCatalogue) {
    HeadlessApp app = checked_app();
    const Strings granted = expected_page_keys();
    ASSERT_EQ(granted.size(), 104u);
    for (const std::string& key : granted) {
        EXPECT_FALSE(is_acl_refusal(app.call(key))) << key;
        EXPECT_EQ(app.call(key, Json::object(), "local", "other"), refused(key)) << key;
        EXPECT_EQ(app.call(key, Json::object(), "https://example.com"), refused(key)) << key;
    }
    const Strings others = test::other_catalogue_keys(authority()->catalogue(), granted);
    for (const std::string& key : others) EXPECT_EQ(app.call(key), refused(key)) << key;
    // 163 core commands less 92 granted, 27 fs less 7, and "log".
    EXPECT_EQ(others.size(), 163u - 92u + 20u + 1u);
}

TEST(PermissionCheck, ProgramCommandsAreNotLookedUpButNeedTheOwnPage) {
    HeadlessApp app = checked_app();
    EXPECT_EQ(app.call("list_devices"), Result<Json>(Json::array()));
    // Any window of the application's own page may call them.
    EXPECT_EQ(app.call("list_devices", Json::object(), "local", "other"), Result<Json>(Json::array()));
    // A name that is neither granted nor the program's is not found, not refused.
    EXPECT_EQ(app.call("set_title"), Result<Json>(fail("Command set_title not found")));
    for (std::string origin : {"https://example.com", "http://localhost:1420", "file://"}) {
        auto answer = app.call("list_devices", Json::object(), origin);
        ASSERT_FALSE(answer) << origin;
        EXPECT_FALSE(is_acl_refusal(answer)) << answer.error();
        EXPECT_EQ(answer.error(), foreign_page_text("list_devices", detail::origin_of(origin)));
    }
}

// With the shell's facilities in place, the granted queries answer, and the
// file system, granted but given no path, refuses every path.
TEST(PermissionCheck, FacilitiesBehindTheCheck) {
    AppContext ctx = test::main_window_context();
    ctx.permissions = authority();
    ctx.core_facilities = core_facilities();
    ctx.config.identifier = "com.example.check";
    AppBuilder builder;
    builder.setup([](App& app) -> Result<void> {
        if (auto r = app.register_facility(dialog_facility()); !r) return r;
        return app.register_facility(fs_facility());
    });
    HeadlessApp app(std::move(builder), std::move(ctx));
    EXPECT_EQ(app.call("plugin:window|title"), Result<Json>(Json("Main")));
    EXPECT_EQ(app.call("plugin:path|join", Json{{"paths", {"/a", "b"}}}), Result<Json>(Json("/a/b")));
    EXPECT_EQ(app.call("plugin:window|set_title", Json{{"title", "x"}}), refused("plugin:window|set_title"));
    for (std::string command : {"exists", "read_file", "read_text_file", "read_dir", "mkdir", "read_text_file_lines"}) {
        const std::string name = "plugin:fs|" + command;
        EXPECT_EQ(app.call(name, Json{{"path", "/tmp"}}),
                  Result<Json>(fail("forbidden path: /tmp: no path is granted to the page")))
            << name;
        auto below_base = app.call(name, Json{{"path", "x.json"}, {"options", {{"baseDir", "appdata"}}}});
        ASSERT_FALSE(below_base) << name;
        EXPECT_THAT(below_base.error(), HasSubstr("no path is granted to the page")) << name;
    }
    // Granted, but no command of the facility bears that name.
    EXPECT_EQ(app.call("plugin:fs|scope-app-index"), Result<Json>(fail("Command plugin:fs|scope-app-index not found")));
    EXPECT_EQ(app.call("plugin:tray|new"), Result<Json>(fail("Command plugin:tray|new not found")));
    EXPECT_EQ(app.call("plugin:fs|write_file", Json{{"path", "/tmp/x"}}), refused("plugin:fs|write_file"));
}

TEST(PermissionAuthority, ScopesOfAnAdmittedFsCallAreEmpty) {
    auto a = authority();
    const CallerWindow main{"main", std::string(app_origin), true};
    CallScopes scopes = a->call_scopes(main, "plugin:fs|read_file");
    EXPECT_TRUE(scopes.allow.empty());
    EXPECT_TRUE(scopes.deny.empty());
    ASSERT_EQ(a->admitting_grants(main, "plugin:fs|read_file").size(), 1u);
    EXPECT_FALSE(a->admitting_grants(main, "plugin:fs|read_file")[0].scope_id);
    // A refused call has no grants, and no look-up answers a name without
    // the prefix.
    EXPECT_TRUE(a->admitting_grants(main, "plugin:fs|write_file").empty());
    EXPECT_TRUE(a->admitting_grants({"main", "https://example.com", false}, "plugin:fs|read_file").empty());
    EXPECT_FALSE(a->allows(main, "list_devices"));
    EXPECT_FALSE(a->allows(main, "window|title"));
}

}  // namespace
}  // namespace tonvexa
