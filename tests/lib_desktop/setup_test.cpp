// The set-up step through the headless shell: the two shared states, the
// facilities, and window "main" shown and focused or built when absent.
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "lib_desktop/setup.hpp"
#include "lib_desktop/state.hpp"
#include "tests/shell/fixture.hpp"

namespace tonvexa {
namespace {

AppBuilder setup_builder(int* runs = nullptr) {
    AppBuilder b;
    b.setup([runs](App& app) {
        if (runs) ++*runs;
        return setup_app(app);
    });
    return b;
}

AppContext configured(std::vector<WindowDefinition> windows) {
    AppContext ctx;
    ctx.config.windows = std::move(windows);
    return ctx;
}

TEST(Setup, WithTheConfiguredMainWindowStatesAreFreshAndMainIsShownAndFocused) {
    int runs = 0;
    WindowDefinition main = main_window_definition();
    main.visible = false;  // set-up shows it
    main.focus = false;
    test::HeadlessApp app(setup_builder(&runs), configured({main}));
    ASSERT_TRUE(app.run_until([&] { return app.app().state().get<CancelFlag>() != nullptr; }));
    app.run_until([] { return false; }, 50);

    auto hid = app.app().state().get<HidState>();
    ASSERT_TRUE(hid);
    EXPECT_EQ(hid->device, nullptr);
    EXPECT_FALSE(app.app().state().get<CancelFlag>()->is_set());
    auto windows = app.app().windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]->label(), "main");
    EXPECT_TRUE(windows[0]->is_visible());
    EXPECT_TRUE(windows[0]->is_focused());
    EXPECT_EQ(runs, 1);
}

TEST(Setup, WithoutMainItBuildsOneAt1080By720NotCentred) {
    WindowDefinition other;
    other.label = "other";
    test::HeadlessApp app(setup_builder(), configured({other}));
    ASSERT_TRUE(app.run_until([&] { return app.app().get_webview_window("main") != nullptr; }));
    WindowPtr main = app.app().get_webview_window("main");
    EXPECT_EQ(main->title(), "Tonvexa Suite \xE2\x80\x94 Arvello Portal");
    EXPECT_EQ(main->inner_size(), (PhysicalSize{1080, 720}));
    EXPECT_EQ(main->url(), std::string(app_origin) + "/index.html");
    EXPECT_EQ(app.app().windows().size(), 2u);
    WindowDefinition built = setup_main_window();
    EXPECT_FALSE(built.center);
    EXPECT_EQ(built.page, "index.html");
}

TEST(Setup, AFocusThatFailsIsDropped) {
    WindowDefinition main = main_window_definition();
    main.focusable = false;
    main.focus = false;
    test::HeadlessApp app(setup_builder(), configured({main}));
    ASSERT_TRUE(app.run_until([&] { return app.app().state().get<CancelFlag>() != nullptr; }));
    // The step succeeded: calls are served and the loop did not stop.
    EXPECT_TRUE(app.app().get_webview_window("main")->is_visible());
    EXPECT_FALSE(app.app().get_webview_window("main")->is_focused());
    EXPECT_EQ(app.call("nothing"), Result<Json>(fail("Command nothing not found")));
}

TEST(Setup, AFacilityThatFailsToRegisterFailsTheStep) {
    // `other`: the facility looked at afterwards; `other_free`: whether
    // set-up left its name unregistered.
    struct Case {
        const char* taken;
        const char* other;
        bool other_free;
    };
    // A failed "dialog" stops before "fs"; a failed "fs" comes after "dialog".
    for (Case c : {Case{"dialog", "fs", true}, Case{"fs", "dialog", false}}) {
        AppContext ctx = configured({main_window_definition()});
        ctx.core_facilities.push_back({c.taken, [](Call&) { return false; }});
        std::shared_ptr<HidState> hid;
        AppBuilder b;
        b.setup([&](App& app) {
            auto done = setup_app(app);
            hid = app.state().get<HidState>();
            return done;
        });
        auto shell = HeadlessShell::build(std::move(b), std::move(ctx));
        ASSERT_TRUE(shell);
        testing::internal::CaptureStderr();
        EXPECT_EQ((*shell)->run(), 101) << c.taken;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, std::string("Failed to setup app: error encountered during setup hook: a facility named `") +
                           c.taken + "` is already registered\n");
        EXPECT_TRUE(hid) << "the states come first";
        EXPECT_EQ(bool((*shell)->app().register_facility({c.other, nullptr})), c.other_free) << c.taken;
    }
}

}  // namespace
}  // namespace tonvexa
