// The page bridge through the headless shell: calls reach the one handler,
// replies come back once and through the loop, unknown names and refused
// callers get their texts, events wait for the page's listener.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "shell/args.hpp"
#include "shell/events.hpp"
#include "tests/shell/fixture.hpp"

namespace tonvexa {
namespace {

using test::HeadlessApp;

AppBuilder echo_builder() {
    AppBuilder b;
    b.invoke_handler([](Call& call) {
        if (call.name == "echo") {
            call.resolve(std::get<Json>(call.payload));
            return true;
        }
        if (call.name == "boom") {
            call.reject("HID write fail: broken pipe");
            return true;
        }
        if (call.name == "later") {
            // Answered from another thread, twice: only the first counts.
            std::thread([reply = call.reply] {
                reply.resolve("first");
                reply.resolve("second");
            }).detach();
            return true;
        }
        if (call.name == "dropped") {
            Call taken = std::move(call);  // taken, then dropped unanswered
            return true;
        }
        return false;
    });
    return b;
}

TEST(Bridge, AnswersComeBackFromTheHandler) {
    HeadlessApp app(echo_builder());
    Json args = {{"a", 1}, {"b", {1, 2, 3}}};
    EXPECT_EQ(app.call("echo", args), Result<Json>(args));
    EXPECT_EQ(app.call("boom"), Result<Json>(fail("HID write fail: broken pipe")));
    EXPECT_EQ(app.call("later"), Result<Json>(Json("first")));
    EXPECT_EQ(app.call("dropped"), Result<Json>(fail(unanswered_call_text("dropped"))));
}

TEST(Bridge, NamesNoHandlerTakesAreNotFound) {
    HeadlessApp app(echo_builder());
    for (std::string name : {"Echo", "echo ", "", "list_devices"}) {
        EXPECT_EQ(app.call(name), Result<Json>(fail("Command " + name + " not found"))) << name;
    }
    // A shell without any handler answers the same way.
    HeadlessApp bare;
    EXPECT_EQ(bare.call("echo"), Result<Json>(fail("Command echo not found")));
}

TEST(Bridge, ReplyGoesThroughTheLoopEvenWhenGivenAtOnce) {
    // The answer given inside the handler is delivered later, by the loop:
    // the handler has returned before the reply callback runs.
    std::atomic<bool> handler_returned{false};
    bool returned_before_reply = false;
    AppBuilder b;
    b.invoke_handler([&](Call& call) {
        call.resolve(true);
        handler_returned = true;
        return true;
    });
    HeadlessApp app(std::move(b));
    bool answered = false;
    app.shell->call("main", "local", "x", Json::object(), [&](const Result<Json>&) {
        returned_before_reply = handler_returned.load();
        answered = true;
    });
    ASSERT_TRUE(app.run_until([&] { return answered; }));
    EXPECT_TRUE(returned_before_reply);
}

TEST(Bridge, ForeignPagesReachNoCommand) {
    int handled = 0;
    AppBuilder b;
    b.invoke_handler([&](Call& call) {
        ++handled;
        call.resolve(nullptr);
        return true;
    });
    HeadlessApp app(std::move(b));
    EXPECT_EQ(app.call("list_devices", Json::object(), "https://example.com/page"),
              Result<Json>(fail(foreign_page_text("list_devices", "https://example.com"))));
    EXPECT_EQ(app.call("list_devices", Json::object(), "not a url"),
              Result<Json>(fail(foreign_page_text("list_devices", ""))));
    EXPECT_EQ(handled, 0);
    // The application's own origin given as an address is local.
    EXPECT_EQ(app.call("list_devices", Json::object(), "tonvexa://localhost/index.html"), Result<Json>(nullptr));
    EXPECT_EQ(handled, 1);
    // A window that does not exist.
    EXPECT_FALSE(app.call("list_devices", Json::object(), "local", "other").has_value());
    EXPECT_EQ(handled, 1);
}

class OnlyTitle : public PermissionAuthority {
public:
    bool allows(const CallerWindow& w, std::string_view name) const override {
        return w.label == "main" && w.local && (name == "plugin:window|title" || name == "plugin:tray|new");
    }
};

TEST(Bridge, BuiltInCommandsPassThePermissionCheck) {
    auto make = [](bool with_authority) {
        AppContext ctx = test::main_window_context();
        if (with_authority) ctx.permissions = std::make_shared<OnlyTitle>();
        ctx.core_facilities.push_back({"window", [](Call& call) {
                                           if (call.name != "plugin:window|title") return false;
                                           call.resolve(call.app->get_webview_window(call.window.label)->title());
                                           return true;
                                       }});
        return ctx;
    };
    {
        HeadlessApp app({}, make(false));  // no authority yet: every built-in refused
        EXPECT_EQ(app.call("plugin:window|title"), Result<Json>(fail("Command plugin:window|title not allowed by ACL")));
    }
    HeadlessApp app({}, make(true));
    EXPECT_EQ(app.call("plugin:window|title"), Result<Json>(Json("Main")));
    EXPECT_EQ(app.call("plugin:window|set_title"),
              Result<Json>(fail("Command plugin:window|set_title not allowed by ACL")));
    EXPECT_EQ(app.call("plugin:window|title", Json::object(), "https://evil.example"),
              Result<Json>(fail("Command plugin:window|title not allowed by ACL")));
    // Admitted, but no facility "tray" is registered.
    EXPECT_EQ(app.call("plugin:tray|new"), Result<Json>(fail("Command plugin:tray|new not found")));
    // A second facility of the same name is refused.
    EXPECT_FALSE(app.app().register_facility({"window", nullptr}).has_value());
}

TEST(Events, NamesAreChecked) {
    struct Case {
        const char* name;
        bool ok;
    } cases[] = {{"flash-log", true},     {"flash-progress", true}, {"a/b:c_d-9", true}, {"", false},
                 {"flash log", false},    {"flash.log", false},     {"é", false},        {"x\n", false},
                 {"upload-flags", true}};
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_event_name(c.name), c.ok) << c.name;
        EXPECT_EQ(check_event_name(c.name).has_value(), c.ok) << c.name;
    }
    HeadlessApp app;
    EXPECT_FALSE(app.app().emit("bad name", nullptr).has_value());
    EXPECT_FALSE(app.app().handle()->emit("bad.name", nullptr).has_value());
}

TEST(Events, WaitForTheListenerAndKeepTheirOrder) {
    HeadlessApp app;
    ASSERT_TRUE(app.run_until([&] { return app.app().get_webview_window("main") != nullptr; }));
    // Sent from other threads before anyone listens.
    std::thread([h = app.app().handle()] {
        for (int i = 0; i < 3; ++i) h->emit("flash-progress", {{"chunk_index", i}});
    }).join();
    app.run_until([] { return false; }, 50);
    EXPECT_TRUE(app.events.empty());
    app.listen();
    ASSERT_TRUE(app.run_until([&] { return app.events.size() == 3; }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(app.events[i].window, "main");
        EXPECT_EQ(app.events[i].name, "flash-progress");
        EXPECT_EQ(app.events[i].payload["chunk_index"], i);
    }
    // Once listening, events arrive as they are sent.
    app.app().get_webview_window("main")->emit("flash-log", {{"level", "info"}});
    ASSERT_TRUE(app.run_until([&] { return app.events.size() == 4; }));
    EXPECT_EQ(app.events[3].name, "flash-log");
}

TEST(Events, CallHandleReachesThePage) {
    AppBuilder b;
    b.invoke_handler([](Call& call) {
        call.app_handle()->emit("upload-flags", {{"code", true}});
        call.resolve(nullptr);
        return true;
    });
    HeadlessApp app(std::move(b));
    app.listen();
    EXPECT_EQ(app.call("flash_mva"), Result<Json>(nullptr));
    ASSERT_TRUE(app.run_until([&] { return !app.events.empty(); }));
    EXPECT_EQ(app.events[0].name, "upload-flags");
}

}  // namespace
}  // namespace tonvexa
