// The shell's built-in facilities through the headless back end: the answers
// of the app, event, window, webview and path commands, the dialogs through a
// stand-in for the native ones, and the file system within the call's scopes
// (symbolic links in and out of them through the scope check itself).
#include "shell/facility_core.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/facility_fs.hpp"
#include "shell/facility_names.hpp"
#include "shell/facility_native.hpp"
#include "shell/facility_scopes.hpp"
#include "tests/shell/fixture.hpp"

namespace tonvexa {
namespace {

namespace fs = std::filesystem;

using test::AllowAll;

// The native dialogs, answered with what the test puts in; the options they
// were asked with are kept.
class FakeNative : public NativeServices {
public:
    std::vector<std::string> open_answer;
    std::optional<std::string> save_answer;
    bool message_answer = true;
    OpenDialogOptions open_asked;
    SaveDialogOptions save_asked;
    MessageDialogOptions message_asked;
    std::string parent;

    void open_dialog(const Window& w, const OpenDialogOptions& o,
                     std::function<void(Result<std::vector<std::string>>)> done) override {
        parent = w.label();
        open_asked = o;
        done(open_answer);
    }
    void save_dialog(const Window& w, const SaveDialogOptions& o,
                     std::function<void(Result<std::optional<std::string>>)> done) override {
        parent = w.label();
        save_asked = o;
        done(save_answer);
    }
    void message_dialog(const Window& w, const MessageDialogOptions& o, std::function<void(Result<bool>)> done) override {
        parent = w.label();
        message_asked = o;
        done(message_answer);
    }
    std::vector<MonitorInfo> monitors() override {
        return {{"left", {0, 0}, {1920, 1080}, 1.0, true}, {"right", {1920, 0}, {2560, 1440}, 2.0, false}};
    }
    std::optional<MonitorInfo> monitor_of(const Window&) override { return monitors()[1]; }
    std::optional<std::string> theme(const Window&) override { return "dark"; }
    Result<void> toggle_devtools(const Window&) override {
        ++devtools;
        return {};
    }
    std::optional<PhysicalPosition> cursor_position() override { return PhysicalPosition{2100, 30}; }
    int devtools = 0;
};

AppContext facility_context(CallScopes scopes = {}) {
    AppContext ctx = test::main_window_context();
    ctx.config.product_name = "Tonvexa";
    ctx.config.version = "1.2.5";
    ctx.config.identifier = "com.example.facilities";
    ctx.config.windows[0].width = 1080;
    ctx.config.windows[0].height = 720;
    WindowDefinition tools;
    tools.label = "tools";
    tools.title = "Tools";
    tools.maximizable = false;
    tools.always_on_top = true;
    ctx.config.windows.push_back(tools);
    ctx.permissions = std::make_shared<AllowAll>(std::move(scopes));
    ctx.core_facilities = core_facilities();
    return ctx;
}

// The set-up step registers the dialogs and the file system, as the
// program's own does.
AppBuilder facility_builder(std::shared_ptr<FakeNative> native = nullptr) {
    AppBuilder b;
    b.setup([native](App& app) -> Result<void> {
        if (native) app.state().manage<NativeServices>(native);
        if (auto r = app.register_facility(dialog_facility()); !r) return r;
        return app.register_facility(fs_facility());
    });
    return b;
}

Result<Json> ok(Json v) { return v; }

// Calls with JSON arguments written in place.
class FacilityApp : public test::HeadlessApp {
public:
    using HeadlessApp::HeadlessApp;
    Result<Json> call(std::string name, Json args = Json::object(), std::string origin = "local",
                      std::string window = "main") {
        return HeadlessApp::call(std::move(name), CallPayload(std::move(args)), std::move(origin), std::move(window));
    }
};

TEST(Facilities, AppQueries) {
    FacilityApp app(facility_builder(), facility_context());
    EXPECT_EQ(app.call("plugin:app|name"), ok("Tonvexa"));
    EXPECT_EQ(app.call("plugin:app|version"), ok("1.2.5"));
    EXPECT_EQ(app.call("plugin:app|identifier"), ok("com.example.facilities"));
    EXPECT_EQ(app.call("plugin:app|" + std::string(kShellVersionCommand)), ok(std::string(kShellVersion)));
    EXPECT_EQ(app.call("plugin:app|bundle_type"), ok(nullptr));
    EXPECT_EQ(app.call("plugin:app|supports_multiple_windows"), ok(true));
    // Facilities without a handler for a command leave it to the shell;
    // there is no tray facility at all.
    for (std::string name : {"plugin:app|app_hide", "plugin:image|to_png", "plugin:menu|destroy", "plugin:tray|new",
                             "plugin:log|log", "plugin:fs|scope-app-index", "plugin:channel|fetch"}) {
        EXPECT_EQ(app.call(name), Result<Json>(fail("Command " + name + " not found"))) << name;
    }
}

TEST(Facilities, WindowQueriesAnswerFromTheWindow) {
    FacilityApp app(facility_builder(), facility_context());
    EXPECT_EQ(app.call("plugin:window|title"), ok("Main"));
    EXPECT_EQ(app.call("plugin:window|title", {{"label", "tools"}}), ok("Tools"));
    EXPECT_EQ(app.call("plugin:window|title", Json::object(), "local", "tools"), ok("Tools"));
    EXPECT_EQ(app.call("plugin:window|inner_size"), ok({{"width", 1080}, {"height", 720}}));
    EXPECT_EQ(app.call("plugin:window|outer_position"), ok({{"x", 0}, {"y", 0}}));
    EXPECT_EQ(app.call("plugin:window|scale_factor"), ok(1.0));
    EXPECT_EQ(app.call("plugin:window|is_visible"), ok(true));
    EXPECT_EQ(app.call("plugin:window|is_maximizable"), ok(true));
    EXPECT_EQ(app.call("plugin:window|is_maximizable", {{"label", "tools"}}), ok(false));
    EXPECT_EQ(app.call("plugin:window|is_always_on_top", {{"label", "tools"}}), ok(true));
    EXPECT_EQ(app.call("plugin:window|get_all_windows"), ok(Json::array({"main", "tools"})));
    EXPECT_EQ(app.call("plugin:window|title", {{"label", "gone"}}), Result<Json>(fail("window not found: gone")));
    // Without the native services there are no screens and no theme.
    EXPECT_EQ(app.call("plugin:window|current_monitor"), ok(nullptr));
    EXPECT_EQ(app.call("plugin:window|available_monitors"), ok(Json::array()));
    EXPECT_EQ(app.call("plugin:window|theme"), ok(nullptr));
    EXPECT_FALSE(app.call("plugin:window|cursor_position"));
    EXPECT_EQ(app.call("plugin:webview|get_all_webviews"),
              ok({{{"label", "main"}, {"windowLabel", "main"}}, {{"label", "tools"}, {"windowLabel", "tools"}}}));
    EXPECT_EQ(app.call("plugin:webview|webview_size"), ok({{"width", 1080}, {"height", 720}}));
    // Commands the facility does not offer are not found, granted or not.
    EXPECT_EQ(app.call("plugin:window|set_title"), Result<Json>(fail("Command plugin:window|set_title not found")));
}

TEST(Facilities, MaximizeToggleKeepsToTheDefinition) {
    FacilityApp app(facility_builder(), facility_context());
    EXPECT_EQ(app.call("plugin:window|internal_toggle_maximize"), ok(nullptr));
    EXPECT_EQ(app.call("plugin:window|is_maximized"), ok(true));
    EXPECT_EQ(app.call("plugin:window|internal_toggle_maximize"), ok(nullptr));
    EXPECT_EQ(app.call("plugin:window|is_maximized"), ok(false));
    // A window that may not be maximized stays as it is.
    EXPECT_EQ(app.call("plugin:window|internal_toggle_maximize", {{"label", "tools"}}), ok(nullptr));
    EXPECT_EQ(app.call("plugin:window|is_maximized", {{"label", "tools"}}), ok(false));
}

TEST(Facilities, ScreensThemeAndDevtoolsThroughTheNativeServices) {
    auto native = std::make_shared<FakeNative>();
    FacilityApp app(facility_builder(native), facility_context());
    const Json right = {{"name", "right"}, {"position", {{"x", 1920}, {"y", 0}}},
                        {"size", {{"width", 2560}, {"height", 1440}}}, {"scaleFactor", 2.0}};
    EXPECT_EQ(app.call("plugin:window|current_monitor"), ok(right));
    EXPECT_EQ(app.call("plugin:window|primary_monitor").value()["name"], "left");
    EXPECT_EQ(app.call("plugin:window|available_monitors").value().size(), 2u);
    EXPECT_EQ(app.call("plugin:window|monitor_from_point", {{"x", 2000}, {"y", 10}}), ok(right));
    EXPECT_EQ(app.call("plugin:window|monitor_from_point", {{"x", -5}, {"y", 10}}), ok(nullptr));
    EXPECT_FALSE(app.call("plugin:window|monitor_from_point", {{"x", "a"}, {"y", 10}}));
    EXPECT_EQ(app.call("plugin:window|theme"), ok("dark"));
    EXPECT_EQ(app.call("plugin:window|cursor_position"), ok({{"x", 2100}, {"y", 30}}));
    EXPECT_EQ(app.call("plugin:webview|internal_toggle_devtools"), ok(nullptr));
    EXPECT_EQ(native->devtools, 1);
}

TEST(Facilities, Events) {
    FacilityApp app(facility_builder(), facility_context());
    app.listen();
    auto id = app.call("plugin:event|listen", {{"event", "flash-log"}, {"handler", 7}});
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(id->is_number_unsigned());
    EXPECT_EQ(app.call("plugin:event|unlisten", {{"event", "flash-log"}, {"eventId", *id}}), ok(nullptr));
    EXPECT_FALSE(app.call("plugin:event|listen", {{"event", "bad name!"}}));
    EXPECT_EQ(app.call("plugin:event|emit", {{"event", "ping"}, {"payload", {{"n", 1}}}}), ok(nullptr));
    EXPECT_EQ(app.call("plugin:event|emit_to", {{"target", "tools"}, {"event", "pong"}}), ok(nullptr));
    EXPECT_EQ(app.call("plugin:event|emit_to", {{"target", {{"label", "gone"}}}, {"event", "pong"}}),
              Result<Json>(fail("window not found: gone")));
    ASSERT_TRUE(app.run_until([&] { return app.events.size() >= 3; }));
    // "emit" reaches every window, "emit_to" only its target.
    std::vector<std::string> got;
    for (const auto& e : app.events) got.push_back(e.window + ":" + e.name + ":" + e.payload.dump());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"main:ping:{\"n\":1}", "tools:ping:{\"n\":1}", "tools:pong:null"}));
}

TEST(Facilities, PathCommands) {
    FacilityApp app(facility_builder(), facility_context());
    struct Case {
        std::string command;
        Json args;
        Json answer;
    };
    const Case cases[] = {
        {"join", {{"paths", {"/a", "b/", "../c", "", "d.mva"}}}, "/a/c/d.mva"},
        {"join", {{"paths", Json::array({"a", "/b"})}}, "a/b"},
        {"normalize", {{"path", "/a/./b//../c/"}}, "/a/c"},
        {"normalize", {{"path", "../../x"}}, "../../x"},
        {"normalize", {{"path", "/.."}}, "/"},
        {"normalize", {{"path", ""}}, "."},
        {"dirname", {{"path", "/a/b.mva"}}, "/a"},
        {"dirname", {{"path", "b"}}, "."},
        {"dirname", {{"path", "/"}}, "/"},
        {"basename", {{"path", "/a/b.mva/"}}, "b.mva"},
        {"basename", {{"path", "/a/b.mva"}, {"ext", ".mva"}}, "b"},
        {"basename", {{"path", "/a/.mva"}, {"ext", ".mva"}}, ".mva"},
        {"extname", {{"path", "fw/image.v2.mva"}}, ".mva"},
        {"extname", {{"path", ".bashrc"}}, ""},
        {"is_absolute", {{"path", "/x"}}, true},
        {"is_absolute", {{"path", "x/y"}}, false},
        {"resolve", {{"paths", {"/base", "a", "/root", "b/../c"}}}, "/root/c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app.call("plugin:path|" + c.command, c.args), ok(c.answer)) << c.command << " " << c.args.dump();
    }
    auto resolved = app.call("plugin:path|resolve", {{"paths", {"x"}}});
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, (fs::current_path() / "x").string());
    EXPECT_FALSE(app.call("plugin:path|join", {{"paths", "not a list"}}));
    EXPECT_FALSE(app.call("plugin:path|basename"));
}

TEST(Facilities, ResolveDirectory) {
    ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
    ::setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
    FacilityApp app(facility_builder(), facility_context());
    EXPECT_EQ(app.call("plugin:path|resolve_directory", {{"directory", "appdata"}}), ok("/xdg/data/com.example.facilities"));
    EXPECT_EQ(app.call("plugin:path|resolve_directory", {{"directory", "appconfig"}, {"path", "a/../b.json"}}),
              ok("/xdg/config/com.example.facilities/b.json"));
    EXPECT_EQ(app.call("plugin:path|resolve_directory", {{"directory", "nowhere"}}),
              Result<Json>(fail("unknown base directory nowhere")));
    EXPECT_FALSE(app.call("plugin:path|resolve_directory", {{"directory", "appdata"}, {"path", "/etc"}}));
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST(Facilities, DialogsNeedTheNativeServices) {
    FacilityApp app(facility_builder(), facility_context());
    for (std::string command : {"open", "save"}) {
        EXPECT_EQ(app.call("plugin:dialog|" + command), Result<Json>(fail(no_dialogs_text()))) << command;
    }
    EXPECT_EQ(app.call("plugin:dialog|message", {{"message", "hi"}}), Result<Json>(fail(no_dialogs_text())));
}

TEST(Facilities, DialogsAnswerWithTheChoice) {
    auto native = std::make_shared<FakeNative>();
    FacilityApp app(facility_builder(native), facility_context());

    native->open_answer = {"/fw/a.mva", "/fw/b.mva"};
    const Json options = {{"options",
                           {{"title", "Firmware"},
                            {"multiple", false},
                            {"filters", {{{"name", "MVA"}, {"extensions", {"mva"}}}}}}}};
    EXPECT_EQ(app.call("plugin:dialog|open", options, "local", "tools"), ok("/fw/a.mva"));
    EXPECT_EQ(native->parent, "tools");
    EXPECT_EQ(native->open_asked.title, "Firmware");
    ASSERT_EQ(native->open_asked.filters.size(), 1u);
    EXPECT_EQ(native->open_asked.filters[0].extensions, std::vector<std::string>{"mva"});
    EXPECT_EQ(app.call("plugin:dialog|open", {{"options", {{"multiple", true}}}}), ok(Json::array({"/fw/a.mva", "/fw/b.mva"})));
    native->open_answer.clear();
    EXPECT_EQ(app.call("plugin:dialog|open"), ok(nullptr));  // cancelled

    native->save_answer = "/tmp/out.mva";
    EXPECT_EQ(app.call("plugin:dialog|save", {{"options", {{"defaultPath", "out.mva"}}}}), ok("/tmp/out.mva"));
    EXPECT_EQ(native->save_asked.default_path, "out.mva");
    native->save_answer.reset();
    EXPECT_EQ(app.call("plugin:dialog|save"), ok(nullptr));

    native->message_answer = false;
    EXPECT_EQ(app.call("plugin:dialog|message",
                       {{"message", "Nạp firmware?"}, {"kind", "warning"}, {"buttons", "YesNo"}, {"okButtonLabel", "Nạp"}}),
              ok(false));
    EXPECT_EQ(native->message_asked.message, "Nạp firmware?");
    EXPECT_EQ(native->message_asked.kind, MessageKind::Warning);
    EXPECT_EQ(native->message_asked.buttons, MessageButtons::YesNo);
    EXPECT_EQ(native->message_asked.ok_label, "Nạp");

    // Malformed options are refused before any dialog opens.
    native->parent.clear();
    EXPECT_FALSE(app.call("plugin:dialog|message", {{"message", "x"}, {"kind", "fatal"}}));
    EXPECT_FALSE(app.call("plugin:dialog|message"));
    EXPECT_FALSE(app.call("plugin:dialog|open", {{"options", {{"filters", {{{"name", 3}}}}}}}));
    EXPECT_FALSE(app.call("plugin:dialog|save", {{"options", "x"}}));
    EXPECT_EQ(native->parent, "");
}

// A directory of its own below the system's temporary directory.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tonvexa-fs-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path = fs::canonical(tmpl).string();
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    void write(const std::string& name, const std::string& content) const {
        std::ofstream(path + "/" + name, std::ios::binary) << content;
    }
    std::string path;
};

CallScopes dir_scope(const std::string& dir) {
    CallScopes s;
    s.allow = {Json{{"path", dir}}, Json{{"path", dir + "/**"}}};
    s.deny = {Json{{"path", dir + "/secret"}}, Json{{"path", dir + "/secret/**"}}};
    return s;
}

TEST(Facilities, FsWithinItsScope) {
    TempDir dir;
    dir.write("a.txt", "one\r\ntwo\n\xff" "three");
    fs::create_directory(dir.path + "/sub");
    FacilityApp app(facility_builder(), facility_context(dir_scope(dir.path)));
    auto at = [&](const std::string& name) { return Json{{"path", dir.path + "/" + name}}; };

    EXPECT_EQ(app.call("plugin:fs|exists", at("a.txt")), ok(true));
    EXPECT_EQ(app.call("plugin:fs|exists", at("none")), ok(false));
    EXPECT_EQ(app.call("plugin:fs|read_text_file", at("a.txt")), ok("one\r\ntwo\n\xEF\xBF\xBDthree"));
    auto bytes = app.call("plugin:fs|read_file", at("a.txt"));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 15u);
    EXPECT_EQ((*bytes)[9], 0xff);
    EXPECT_EQ(app.call("plugin:fs|read_dir", Json{{"path", dir.path}}),
              ok({{{"name", "a.txt"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}},
                  {{"name", "sub"}, {"isDirectory", true}, {"isFile", false}, {"isSymlink", false}}}));
    EXPECT_EQ(app.call("plugin:fs|mkdir", {{"path", dir.path + "/x/y"}, {"options", {{"recursive", true}}}}),
              ok(nullptr));
    EXPECT_TRUE(fs::is_directory(dir.path + "/x/y"));
    EXPECT_FALSE(app.call("plugin:fs|mkdir", at("sub")));  // exists, not recursive
    EXPECT_FALSE(app.call("plugin:fs|read_file", at("sub")));
    EXPECT_FALSE(app.call("plugin:fs|read_file", at("none")));

    // The line reader, to its end; the id is then gone.
    auto rid = app.call("plugin:fs|read_text_file_lines", at("a.txt"));
    ASSERT_TRUE(rid) << rid.error();
    std::vector<Json> lines;
    for (int i = 0; i < 4; ++i) lines.push_back(app.call("plugin:fs|read_text_file_lines_next", {{"rid", *rid}}).value());
    EXPECT_EQ(lines, (std::vector<Json>{{{"line", "one"}, {"done", false}},
                                        {{"line", "two"}, {"done", false}},
                                        {{"line", "\xEF\xBF\xBDthree"}, {"done", false}},
                                        {{"line", nullptr}, {"done", true}}}));
    EXPECT_FALSE(app.call("plugin:fs|read_text_file_lines_next", {{"rid", *rid}}));
    // A reader closed through the resources facility.
    auto rid2 = app.call("plugin:fs|read_text_file_lines", at("a.txt"));
    ASSERT_TRUE(rid2);
    EXPECT_EQ(app.call("plugin:resources|close", {{"rid", *rid2}}), ok(nullptr));
    EXPECT_FALSE(app.call("plugin:resources|close", {{"rid", *rid2}}));
    // Commands that are not offered stay not found.
    EXPECT_EQ(app.call("plugin:fs|write_file", at("a.txt")), Result<Json>(fail("Command plugin:fs|write_file not found")));
}

TEST(Facilities, FsRefusesWhatItsScopeDoesNotAllow) {
    TempDir dir;
    TempDir outside;
    outside.write("o.txt", "outside");
    fs::create_directory(dir.path + "/secret");
    dir.write("secret/k", "key");
    fs::create_symlink(outside.path + "/o.txt", dir.path + "/link");
    ::mkfifo((dir.path + "/fifo").c_str(), 0600);
    FacilityApp app(facility_builder(), facility_context(dir_scope(dir.path)));

    struct Case {
        std::string command;
        Json args;
        std::string error_start;
    };
    const Case cases[] = {
        {"read_text_file", {{"path", outside.path + "/o.txt"}}, "forbidden path: " + outside.path + "/o.txt"},
        {"read_text_file", {{"path", dir.path + "/../" + fs::path(outside.path).filename().string() + "/o.txt"}},
         "forbidden path: " + outside.path + "/o.txt"},
        {"read_text_file", {{"path", dir.path + "/secret/k"}}, "forbidden path: " + dir.path + "/secret/k"},
        {"read_dir", {{"path", dir.path + "/secret"}}, "forbidden path"},
        {"exists", {{"path", dir.path + "/link"}}, "forbidden path: " + dir.path + "/link"},
        {"read_file", {{"path", "a.txt"}}, "the path a.txt is relative and names no base directory"},
        {"read_file", {{"path", "a.txt"}, {"options", {{"baseDir", "nowhere"}}}}, "unknown base directory nowhere"},
        {"read_file", {{"path", "/etc/passwd"}, {"options", {{"baseDir", "temp"}}}}, "the path /etc/passwd is absolute"},
        {"read_file", {{"path", ""}}, "the path is empty"},
        {"read_file", {{"path", std::string("/tmp/a\0b", 8)}}, "the path contains a NUL character"},
        {"read_file", {{"path", dir.path + "/fifo"}}, dir.path + "/fifo: not a regular file"},
        {"read_text_file_lines", {{"path", dir.path + "/fifo"}}, dir.path + "/fifo: not a regular file"},
        {"mkdir", {{"path", outside.path + "/new"}}, "forbidden path"},
    };
    for (const Case& c : cases) {
        auto answer = app.call("plugin:fs|" + c.command, c.args);
        ASSERT_FALSE(answer) << c.command << " " << c.args.dump();
        EXPECT_TRUE(answer.error().starts_with(c.error_start)) << answer.error() << "\nexpected: " << c.error_start;
    }
    EXPECT_FALSE(fs::exists(outside.path + "/new"));
}

TEST(Facilities, FsWithoutScopesRefusesEveryPath) {
    TempDir dir;
    dir.write("a.txt", "a");
    FacilityApp app(facility_builder(), facility_context());
    for (std::string command : {"exists", "read_file", "read_text_file", "read_dir", "mkdir", "read_text_file_lines"}) {
        auto answer = app.call("plugin:fs|" + command, {{"path", dir.path + "/a.txt"}});
        EXPECT_EQ(answer, Result<Json>(fail("forbidden path: " + dir.path + "/a.txt: no path is granted to the page")))
            << command;
    }
}

// Symbolic links met on the way, checked through the scope itself: the scope
// of dir_scope, a directory outside it, and what each command answers.
TEST(FsScopeCheck, SymbolicLinks) {
    TempDir dir;
    TempDir outside;
    dir.write("a.txt", "inside");
    outside.write("o.txt", "outside");
    fs::create_directory(dir.path + "/secret");
    dir.write("secret/k", "key");
    fs::create_symlink("a.txt", dir.path + "/in");
    fs::create_symlink(outside.path + "/o.txt", dir.path + "/out");
    fs::create_symlink(outside.path, dir.path + "/outdir");
    fs::create_symlink("loop2", dir.path + "/loop1");
    fs::create_symlink("loop1", dir.path + "/loop2");
    fs::create_symlink(outside.path + "/none", dir.path + "/dangling-out");
    fs::create_symlink(dir.path + "/none", dir.path + "/dangling-in");
    fs::create_symlink("secret/k", dir.path + "/to-secret");
    fs::create_symlink("..", dir.path + "/up");
    fs::create_symlink(dir.path + "/a.txt", outside.path + "/to-in");
    fs::create_symlink(dir.path + "/a.txt", outside.path + "/back");
    fs::create_symlink(outside.path + "/back", dir.path + "/via-outside");
    const FsScope scope = FsScope::compile(dir_scope(dir.path).allow, dir_scope(dir.path).deny, "id");
    const std::string d = dir.path, o = outside.path, outside_name = fs::path(o).filename().string();
    auto forbidden = [](const std::string& path) { return Result<Json>(fail("forbidden path: " + path)); };
    auto looping = [](const std::string& path) {
        return Result<Json>(fail("forbidden path: " + path + ": Too many levels of symbolic links"));
    };
    auto error = [](const std::string& path, const std::string& text) { return Result<Json>(fail(path + ": " + text)); };

    struct Case {
        std::string what, command, path;
        Result<Json> answer;
    };
    const Case cases[] = {
        {"a plain path", "read", d + "/a.txt", ok("inside")},
        {"a link to a file beside it", "read", d + "/in", ok("inside")},
        {"a link to a file outside", "read", d + "/out", forbidden(d + "/out")},
        {"a link to a file outside", "exists", d + "/out", forbidden(d + "/out")},
        {"a link to a directory outside", "read", d + "/outdir/o.txt", forbidden(d + "/outdir/o.txt")},
        {"a link to a directory outside", "mkdir", d + "/outdir/new", forbidden(d + "/outdir/new")},
        {"a link to the parent", "read", d + "/up/" + outside_name + "/o.txt",
         forbidden(d + "/up/" + outside_name + "/o.txt")},
        {"a link to a denied file", "read", d + "/to-secret", forbidden(d + "/to-secret")},
        {"a loop of links", "read", d + "/loop1", looping(d + "/loop1")},
        {"a loop of links", "exists", d + "/loop1", looping(d + "/loop1")},
        {"a loop of links on the way", "mkdir", d + "/loop2/x", looping(d + "/loop2/x")},
        {"a dangling link out", "exists", d + "/dangling-out", forbidden(d + "/dangling-out")},
        {"a dangling link out", "mkdir", d + "/dangling-out", forbidden(d + "/dangling-out")},
        {"a dangling link out", "mkdir -p", d + "/dangling-out/x", forbidden(d + "/dangling-out/x")},
        {"a dangling link in", "exists", d + "/dangling-in", ok(false)},
        {"a dangling link in", "read", d + "/dangling-in", error(d + "/dangling-in", "No such file or directory")},
        {"a dangling link in", "mkdir", d + "/dangling-in", error(d + "/dangling-in", "File exists")},
        {"a dangling link in", "mkdir -p", d + "/dangling-in/x", error(d + "/dangling-in/x", "File exists")},
        {"a link from outside in", "read", o + "/to-in", forbidden(o + "/to-in")},
        {"a link out and back in", "read", d + "/via-outside", ok("inside")},
        {"a new directory below the scope", "mkdir -p", d + "/new/deeper", ok(nullptr)},
    };
    for (const Case& c : cases) {
        auto checked = checked_fs_path(scope, c.path, std::nullopt, "id");
        Result<Json> answer = !checked                ? Result<Json>(std::unexpected(checked.error()))
                              : c.command == "read"   ? fs_read_text_file(*checked)
                              : c.command == "exists" ? fs_exists(*checked)
                                                      : fs_mkdir(*checked, c.command == "mkdir -p", std::nullopt);
        EXPECT_EQ(answer, c.answer) << c.what << ": " << c.command << " " << c.path << "\nanswered "
                                    << (answer ? answer->dump() : "the error " + answer.error());
    }
    // Nothing was made outside or through a link; the new directories are there.
    EXPECT_EQ(std::distance(fs::directory_iterator(o), fs::directory_iterator()), 3);
    EXPECT_FALSE(fs::exists(d + "/none"));
    EXPECT_TRUE(fs::is_directory(d + "/new/deeper"));
}

// What was checked is what is used: a directory or file swapped for a link
// after the check does not lead the operation outside.
TEST(FsScopeCheck, TheCheckedObjectIsTheOneUsed) {
    TempDir dir;
    TempDir outside;
    fs::create_directory(dir.path + "/sub");
    dir.write("sub/a.txt", "checked");
    dir.write("f.txt", "checked");
    outside.write("a.txt", "outside");
    const FsScope scope = FsScope::compile(dir_scope(dir.path).allow, dir_scope(dir.path).deny, "id");

    auto in_sub = checked_fs_path(scope, dir.path + "/sub/a.txt", std::nullopt, "id");
    auto file = checked_fs_path(scope, dir.path + "/f.txt", std::nullopt, "id");
    ASSERT_TRUE(in_sub) << in_sub.error();
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(in_sub->real(), dir.path + "/sub/a.txt");

    fs::rename(dir.path + "/sub", dir.path + "/moved");
    fs::create_symlink(outside.path, dir.path + "/sub");
    fs::remove(dir.path + "/f.txt");
    fs::create_symlink(outside.path + "/a.txt", dir.path + "/f.txt");

    EXPECT_EQ(fs_read_text_file(*in_sub), ok("checked"));
    EXPECT_EQ(fs_read_text_file(*file), Result<Json>(fail(dir.path + "/f.txt: Too many levels of symbolic links")));
}

// A listing tells a link from what it points to: a link to a file, to a
// directory, and one that points nowhere.
TEST(FsScopeCheck, ListingShowsLinksAndTheirTargets) {
    TempDir dir;
    dir.write("f", "x");
    fs::create_directory(dir.path + "/d");
    fs::create_symlink("f", dir.path + "/to-f");
    fs::create_symlink("d", dir.path + "/to-d");
    fs::create_symlink("none", dir.path + "/dangling");
    const FsScope scope = FsScope::compile(dir_scope(dir.path).allow, dir_scope(dir.path).deny, "id");
    auto checked = checked_fs_path(scope, dir.path, std::nullopt, "id");
    ASSERT_TRUE(checked) << checked.error();
    auto entry = [](const char* name, bool directory, bool file, bool link) {
        return Json{{"name", name}, {"isDirectory", directory}, {"isFile", file}, {"isSymlink", link}};
    };
    EXPECT_EQ(fs_read_dir(*checked), ok({entry("d", true, false, false), entry("dangling", false, false, true),
                                         entry("f", false, true, false), entry("to-d", true, false, true),
                                         entry("to-f", false, true, true)}));
}

TEST(ScopePattern, Cases) {
    struct Case {
        std::string pattern, path;
        bool match;
    };
    const Case cases[] = {
        {"/a/*", "/a/b", true},       {"/a/*", "/a/b/c", false},   {"/a/*", "/a", false},
        {"/a/**", "/a/b/c", true},    {"/a/**", "/a", false},      {"/a/**", "/ab", false},
        {"/a/?.mva", "/a/x.mva", true}, {"/a/?.mva", "/a//.mva", false}, {"/a/b", "/a/B", false},
        {"/**/x", "/p/q/x", true},    {"/a/**/b", "/a/b", false},  {"", "", true},
    };
    for (const Case& c : cases) EXPECT_EQ(scope_pattern_match(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

}  // namespace
}  // namespace tonvexa
