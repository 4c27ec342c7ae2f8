/*
 * Checks the page's permission set at three levels: the set resolved from the product's own
 * grants, the pattern and name helpers, and the resolver fed with grants made up for the test. The
 * first group shares one resolved set, which its tests only read, and compares it with the
 * expected key list and the full catalogue. The last group adds a manifest to a catalogue of its
 * own to reach deny rules, command scopes and remote origins, which the page's set does not
 * contain. Look-ups go through find_grants, which weighs key, window, webview and origin together.
 */
#include "config/permission_set.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/config/page_keys.hpp"

namespace tonvexa {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::expected_page_keys;
using test::Strings;

// Catalogue and set are built once for the suite and shared through static pointers, so a test
// that changed either would affect the tests run after it.
class PageSet : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        catalogue_ = new PermissionCatalogue(build_permission_catalogue());
        auto set = build_page_permission_set(*catalogue_);
        // The exception carries the resolver's message and keeps the failed result from being
        // moved from below.
        if (!set) throw std::runtime_error(set.error());
        set_ = new PagePermissionSet(std::move(*set));
    }
    static void TearDownTestSuite() {
        delete set_;
        delete catalogue_;
    }

    static inline PermissionCatalogue* catalogue_ = nullptr;
    static inline PagePermissionSet* set_ = nullptr;
};

// The keys are compared as sequences, so the expected list has to be in the order in which the
// allowed map is walked, not merely hold the same names.
TEST_F(PageSet, ResolvesToTheGrantedKeys) {
    Strings keys;
    for (const auto& [key, grants] : set_->allowed) keys.push_back(key);
    const Strings expected = expected_page_keys();
    ASSERT_EQ(expected.size(), 104u);
    EXPECT_EQ(keys, expected);
}

TEST_F(PageSet, EveryKeyHasOneLocalGrantForMain) {
    for (const auto& [key, grants] : set_->allowed) {
        SCOPED_TRACE(key);
        // Fatal, because the next line takes the first element; the same holds for the window
        // patterns below.
        ASSERT_EQ(grants.size(), 1u);
        const CommandGrant& g = grants[0];
        EXPECT_EQ(g.origin, PageOrigin::local());
        ASSERT_EQ(g.window_patterns.size(), 1u);
        EXPECT_EQ(g.window_patterns[0].text(), "main");
        EXPECT_THAT(g.webview_patterns, IsEmpty());
        EXPECT_FALSE(g.scope_id.has_value());
        EXPECT_FALSE(key.starts_with("plugin:log|"));
    }
    EXPECT_THAT(set_->denied, IsEmpty());
    EXPECT_THAT(set_->command_scopes, IsEmpty());
    EXPECT_FALSE(set_->checks_app_commands);
}

TEST_F(PageSet, OnlyTheFsGlobalScopeAndItIsEmpty) {
    ASSERT_EQ(set_->global_scopes.size(), 1u);
    // An entry that is present but empty differs from no entry: fs yields a pointer to a scope
    // with no paths, while dialog yields null. Callers have to test the pointer before reading the
    // scope.
    const GrantScope* fs = set_->global_scope("fs");
    ASSERT_NE(fs, nullptr);
    EXPECT_THAT(fs->allow, IsEmpty());
    EXPECT_THAT(fs->deny, IsEmpty());
    EXPECT_EQ(set_->global_scope("dialog"), nullptr);
    EXPECT_EQ(set_->command_scope(0), nullptr);
    // The admitted fs call brings no command scope either.
    const auto grants = set_->find_grants("plugin:fs|read_file", "main", "main", PageOrigin::local());
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_FALSE(grants[0].scope_id.has_value());
}

TEST_F(PageSet, FindGrants) {
    struct Case {
        std::string_view key, window, webview;
        PageOrigin origin;
        bool admitted;
    };
    const PageOrigin local = PageOrigin::local();
    const PageOrigin remote = PageOrigin::remote("https://example.com/index.html");
    // Most refused rows alter one part of an admitted call. Keys and labels are matched whole and
    // by case, so "main2" and "Main" both fail against the pattern "main", and "plugin:fs" does
    // not stand for the commands below it. The empty result for hid_request_device says only that
    // the set holds no such key.
    const Case cases[] = {
        {"plugin:window|title", "main", "main", local, true},
        {"plugin:path|join", "main", "main", local, true},
        {"plugin:dialog|open", "main", "main", local, true},
        {"plugin:fs|read_file", "main", "main", local, true},
        {"plugin:fs|scope-app-index", "main", "main", local, true},
        {"plugin:tray|new", "main", "main", local, true},
        {"plugin:window|set_title", "main", "main", local, false},
        {"plugin:window|close", "main", "main", local, false},
        {"plugin:fs|write_file", "main", "main", local, false},
        {"plugin:fs|remove", "main", "main", local, false},
        {"plugin:log|log", "main", "main", local, false},
        {"plugin:fs", "main", "main", local, false},
        {"plugin:Window|title", "main", "main", local, false},
        {"plugin:window|Title", "main", "main", local, false},
        {"PLUGIN:window|title", "main", "main", local, false},
        {"plugin:window|title", "other", "other", local, false},
        {"plugin:window|title", "main2", "main", local, false},
        {"plugin:window|title", "Main", "Main", local, false},
        {"plugin:window|title", "main", "main", remote, false},
        {"hid_request_device", "main", "main", local, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::string(c.window));
        EXPECT_EQ(!set_->find_grants(c.key, c.window, c.webview, c.origin).empty(), c.admitted);
    }
}

// Every command that the catalogue names and the set does not grant is
// refused, from window "main" on the application's own page.
TEST_F(PageSet, EveryOtherCatalogueCommandIsRefused) {
    const Strings granted = expected_page_keys();
    const Strings others = test::other_catalogue_keys(*catalogue_, granted);
    for (const std::string& k : others) {
        EXPECT_THAT(set_->find_grants(k, "main", "main", PageOrigin::local()), IsEmpty()) << k;
    }
    // Pinning the count keeps the loop from passing on an empty or shortened list. The sum is 163
    // - 92 = 71 core commands, 27 - 7 = 20 of fs, and the one of log.
    EXPECT_EQ(others.size(), 92u);
}

// The pattern must cover the whole text; "*" takes any run, even an empty one, and "?" takes
// exactly one character. For "a*b*c" on "abcabc" the second star has to take "cab": stopping at
// the first "c" would leave "abc" over, so a matcher must be able to go back and lengthen a star.
TEST(WildcardMatch, Cases) {
    struct Case {
        std::string_view pattern, text;
        bool match;
    };
    const Case cases[] = {
        {"main", "main", true},     {"main", "main2", false},   {"main", "mai", false},
        {"main", "Main", false},    {"main", "", false},        {"*", "", true},
        {"*", "anything", true},    {"win-*", "win-1", true},   {"win-*", "win-", true},
        {"win-*", "wi", false},     {"?", "a", true},           {"?", "", false},
        {"a*b*c", "aXbYc", true},   {"a*b*c", "abcabc", true},  {"a*b*c", "acb", false},
        {"*a", "bbba", true},       {"*a", "bbab", false},      {"**", "x", true},
        {"https://*.example.com/*", "https://app.example.com/index.html", true},
        {"https://*.example.com/*", "https://example.org/x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
    }
}

// A pattern is checked when compiled, before any label is matched, and the error names the
// offending character. The empty pattern is an error, which is not the same as a grant with an
// empty list of patterns, as the resolver's tests use.
TEST(LabelPattern, Compile) {
    for (std::string_view good : {"main", "win-*", "a/b:c_d?", "*"}) {
        auto p = LabelPattern::compile(good);
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->text(), good);
    }
    struct Case {
        std::string_view pattern, error;
    };
    const Case bad[] = {
        {"", "invalid label pattern: empty"},
        {"ma in", "invalid label pattern ma in: a label has no character ' '"},
        {"w.x", "invalid label pattern w.x: a label has no character '.'"},
    };
    for (const Case& c : bad) {
        auto p = LabelPattern::compile(c.pattern);
        ASSERT_FALSE(p) << c.pattern;
        EXPECT_EQ(p.error(), c.error);
    }
}

// Splitting does not judge the parts: an empty facility or a missing bar still gives a result, and
// "a|b|c" leaves "b|c" as the command. Only a name without the exact lower-case prefix gives none.
TEST(SplitPluginCall, AtTheFirstBar) {
    struct Case {
        std::string_view name;
        bool plugin;
        std::string_view facility, command;
    };
    const Case cases[] = {
        {"plugin:window|title", true, "window", "title"},
        {"plugin:fs", true, "fs", ""},
        {"plugin:a|b|c", true, "a", "b|c"},
        {"plugin:|x", true, "", "x"},
        {"list_devices", false, "", ""},
        {"Plugin:window|title", false, "", ""},
    };
    for (const Case& c : cases) {
        auto split = split_plugin_call(c.name);
        ASSERT_EQ(split.has_value(), c.plugin) << c.name;
        if (!split) continue;
        EXPECT_EQ(split->facility, c.facility) << c.name;
        EXPECT_EQ(split->command, c.command) << c.name;
    }
}

// Grants other than the page's: deny rules, scopes, remote origins and
// webview patterns resolve and are checked as their terms say.
TEST(ResolvePermissionSet, DenyScopesAndOrigins) {
    PermissionCatalogue catalogue = build_permission_catalogue();
    PermissionManifest extra;
    Permission scoped{"allow-read-docs", {"read"}, {}, std::vector<ScopeValue>{path_scope("$DOCUMENT/**")}};
    extra.add(scoped);
    extra.add(Permission{"scope-docs", {}, {}, std::vector<ScopeValue>{}});
    // The manifest's key serves twice: as the prefix in "docs:allow-read-docs" and as the facility
    // in the call "plugin:docs|read".
    catalogue.manifests.emplace("docs", std::move(extra));

    const std::vector<PermissionGrant> grants = {
        {PageOrigin::local(), {"main"}, {}, {"fs:allow-app-read", "fs:deny-read-file", "docs:allow-read-docs"}},
        {PageOrigin::remote("https://*.example.com/*"), {}, {"panel-*"}, {"dialog:allow-open"}},
    };
    auto set = resolve_page_permission_set(catalogue, grants);
    ASSERT_TRUE(set) << set.error();

    // A deny rule refuses the call although a permission of the same grant allows it.
    EXPECT_TRUE(set->allowed.contains("plugin:fs|read_file"));
    // The key stays in the allowed map even when a deny rule covers it, so finding it there does
    // not prove that a call is admitted; only find_grants applies the denial.
    EXPECT_THAT(set->find_grants("plugin:fs|read_file", "main", "main", PageOrigin::local()), IsEmpty());
    EXPECT_EQ(set->find_grants("plugin:fs|read_dir", "main", "main", PageOrigin::local()).size(), 1u);

    // The scope of a permission without commands is global for its facility.
    const GrantScope* fs = set->global_scope("fs");
    ASSERT_NE(fs, nullptr);
    ASSERT_EQ(fs->allow.size(), 10u);
    EXPECT_EQ(*fs->allow[0].member("path")->text(), "$APPCONFIG");

    // The scope of a permission with commands is a command scope of them.
    auto docs = set->find_grants("plugin:docs|read", "main", "x", PageOrigin::local());
    // The grant has no webview patterns, so the match on window "main" is enough and the webview
    // label "x" does not matter.
    ASSERT_EQ(docs.size(), 1u);
    ASSERT_TRUE(docs[0].scope_id.has_value());
    const GrantScope* scope = set->command_scope(*docs[0].scope_id);
    ASSERT_NE(scope, nullptr);
    EXPECT_EQ(scope->allow, std::vector<ScopeValue>{path_scope("$DOCUMENT/**")});
    EXPECT_TRUE(set->global_scopes.contains("docs"));

    // The remote grant admits a matching address in a matching webview only.
    const auto remote = PageOrigin::remote("https://app.example.com/page");
    // The stars take "app" and "page", and "panel-*" matches the webview. The window label "any"
    // matches nothing, yet the call passes, since the webview pattern suffices. The three look-ups
    // after it change the webview, the origin kind and the host in turn, and each change alone
    // refuses.
    EXPECT_EQ(set->find_grants("plugin:dialog|open", "any", "panel-1", remote).size(), 1u);
    EXPECT_THAT(set->find_grants("plugin:dialog|open", "any", "main", remote), IsEmpty());
    EXPECT_THAT(set->find_grants("plugin:dialog|open", "any", "panel-1", PageOrigin::local()), IsEmpty());
    EXPECT_THAT(set->find_grants("plugin:dialog|open", "any", "panel-1", PageOrigin::remote("https://evil.org/")),
                IsEmpty());
}

TEST(ResolvePermissionSet, FaultyGrantsAreErrors) {
    const PermissionCatalogue catalogue = build_permission_catalogue();
    struct Case {
        PermissionGrant grant;
        std::string_view error;
    };
    const Case cases[] = {
        {{PageOrigin::local(), {"ma in"}, {}, {"core:default"}},
         "invalid label pattern ma in: a label has no character ' '"},
        {{PageOrigin::local(), {"main"}, {}, {"fs:allow-everything"}}, "unknown permission fs:allow-everything"},
        {{PageOrigin::local(), {"main"}, {}, {"default"}}, "permission default names no manifest"},
    };
    for (const Case& c : cases) {
        // Each grant is resolved alone, so the error can come from no other. One faulty label or
        // permission name fails the whole resolution instead of being dropped.
        auto set = resolve_page_permission_set(catalogue, {c.grant});
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error(), c.error);
    }
}

}  // namespace
}  // namespace tonvexa
