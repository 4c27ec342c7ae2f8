// The page's permissions seen from outside: calls fed to the headless
// command runner tonvexa-cmd with their calling window and origin, through
// the program's own set-up step and dispatcher.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/permission_authority.hpp"
#include "shell/call.hpp"
#include "shell/facility_native.hpp"
#include "tests/config/page_keys.hpp"
#include "tools/runner_process.hpp"

namespace tonvexa {
namespace {

using test::expected_page_keys;
using test::RunnerProcess;
using test::Strings;

// The members stand in the order in which a case lists them, and the defaults describe a call from
// the page's own main window, so a case names only what differs. An explicit {} for args replaces
// the default object with a value-initialised Json.
struct Line {
    std::string cmd;
    Json args = Json::object();
    std::string window = "main";
    std::string origin = "local";
};

// Feeds the calls, ids 0.., to one runner with a second window "settings";
// the answer lines by id.
std::vector<Json> run(const std::vector<Line>& lines) {
    RunnerProcess p({TONVEXA_CMD_PATH, "--window", "settings", "--timeout-ms", "20000"});
    // The index serves as the id, which lets each answer be put back beside its call whatever
    // order the answers arrive in.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        p.send(Json{{"id", i},
                    {"cmd", lines[i].cmd},
                    {"args", lines[i].args},
                    {"window", lines[i].window},
                    {"origin", lines[i].origin}}
                   .dump());
    }
    p.close_input();
    // A call that gets no answer leaves its slot null, so the gap shows up at that call and does
    // not shift the answers after it.
    std::vector<Json> answers(lines.size());
    for (const Json& out : p.all_json()) {
        // Output without a usable id is passed over. The tests must keep this order: the key has
        // to exist before it is read from a const object, and the number has to be unsigned and in
        // range before it serves as an index. If an id comes twice, the later line wins.
        if (out.contains("id") && out["id"].is_number_unsigned() && out["id"].get<std::size_t>() < lines.size()) {
            answers[out["id"].get<std::size_t>()] = out;
        }
    }
    // This has to be an EXPECT, because a fatal ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_EQ(p.wait_exit(), 0);
    return answers;
}

Json err(const std::string& text) { return Json{{"err", text}}; }

// With the id gone the whole rest of the line is compared, so an unexpected extra member fails a
// test just as a wrong value does.
Json answer_of(const Json& line) {
    Json out = line;
    out.erase("id");
    return out;
}

// Calls and expected answers are paired by position, so an entry added to one list needs its
// partner at the same place in the other, and the index 5 used at the end must still point at the
// "exists" call.
TEST(PermissionsThroughTheRunner, AdmittedAndRefusedCalls) {
    const std::vector<Line> lines = {
        {"plugin:window|title"},
        {"plugin:app|version"},
        {"plugin:path|join", {{"paths", Json::array({"/fw", "a.mva"})}}},
        {"plugin:dialog|open"},
        {"plugin:fs|read_file", {{"path", "/etc/hostname"}}},
        {"plugin:fs|exists", {{"path", "x"}, {"options", {{"baseDir", "appdata"}}}}},
        {"plugin:fs|scope-app-index"},
        {"plugin:window|set_title", {{"title", "x"}}},
        {"plugin:window|close"},
        {"plugin:fs|write_file", {{"path", "/tmp/x"}}},
        {"plugin:fs|remove", {{"path", "/tmp/x"}}},
        {"plugin:log|log", {{"message", "x"}}},
        {"plugin:fs"},
        {"plugin:window|TITLE"},
        {"plugin:window|title", {}, "settings"},
        {"plugin:window|title", {}, "main", "https://example.com/x"},
        {"cancel_flash"},
        {"cancel_flash", {}, "settings"},
        {"cancel_flash", {}, "main", "https://example.com/x"},
    };
    const std::vector<Json> out = run(lines);
    const std::vector<Json> expected = {
        Json{{"ok", "Tonvexa Suite — Arvello Portal"}},
        Json{{"ok", "1.2.5"}},
        Json{{"ok", "/fw/a.mva"}},
        err(no_dialogs_text()),
        err("forbidden path: /etc/hostname: no path is granted to the page"),
        Json(),  // below: its text names the resolved directory
        err(command_not_found_text("plugin:fs|scope-app-index")),
        err(command_not_allowed_text("plugin:window|set_title")),
        err(command_not_allowed_text("plugin:window|close")),
        err(command_not_allowed_text("plugin:fs|write_file")),
        err(command_not_allowed_text("plugin:fs|remove")),
        err(command_not_allowed_text("plugin:log|log")),
        err(command_not_allowed_text("plugin:fs")),
        err(command_not_allowed_text("plugin:window|TITLE")),
        err(command_not_allowed_text("plugin:window|title")),
        err(command_not_allowed_text("plugin:window|title")),
        Json{{"ok", nullptr}},
        Json{{"ok", nullptr}},
        err(foreign_page_text("cancel_flash", "https://example.com")),
    };
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Only a null Json marks an answer checked separately; {"ok", nullptr} is an object and is
        // still compared.
        if (expected[i].is_null()) continue;
        EXPECT_EQ(answer_of(out[i]), expected[i]) << lines[i].cmd << " from " << lines[i].window << " at "
                                                   << lines[i].origin;
    }
    ASSERT_TRUE(out[5].contains("err")) << out[5].dump();
    EXPECT_TRUE(out[5]["err"].get<std::string>().ends_with(": no path is granted to the page")) << out[5].dump();
}

// Every command the catalogue names and the page is not granted is refused;
// the granted ones are refused to another window and to a remote page.
TEST(PermissionsThroughTheRunner, SweepOfTheCatalogue) {
    const Strings granted = expected_page_keys();
    auto authority = make_permission_authority();
    ASSERT_TRUE(authority) << authority.error();
    const Strings others = test::other_catalogue_keys((*authority)->catalogue(), granted);
    std::vector<Line> lines;
    // Each granted key is sent twice with one thing changed, first the window and then the origin,
    // so that each condition is shown to refuse by itself. With 92 other keys and 104 granted ones
    // that makes 92 + 2 * 104 = 300 calls to one runner.
    for (const std::string& k : others) lines.push_back({k});
    for (const std::string& k : granted) {
        lines.push_back({k, {}, "settings"});
        lines.push_back({k, {}, "main", "http://localhost:1420"});
    }
    const std::vector<Json> out = run(lines);
    ASSERT_EQ(out.size(), lines.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        // A plugin command from a remote page gets the same text as one that is not granted,
        // unlike cancel_flash above, which gets the foreign page text.
        EXPECT_EQ(answer_of(out[i]), err(command_not_allowed_text(lines[i].cmd)))
            << lines[i].cmd << " from " << lines[i].window << " at " << lines[i].origin;
    }
    EXPECT_EQ(others.size(), 92u);
}

}  // namespace
}  // namespace tonvexa
