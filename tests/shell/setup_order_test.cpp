// The order the shell keeps: configured windows, then the set-up step once,
// then page calls; a failed set-up step stops the loop with its text.
#include <gtest/gtest.h>

#include "shell/headless.hpp"
#include "tests/shell/fixture.hpp"

namespace tonvexa {
namespace {

TEST(SetupOrder, WindowsFirstThenSetupOnceThenCalls) {
    std::vector<std::string> seen;
    AppBuilder b;
    b.setup([&](App& app) -> Result<void> {
        seen.push_back(app.get_webview_window("main") ? "setup with main" : "setup without main");
        return {};
    });
    b.invoke_handler([&](Call& call) {
        seen.push_back("call " + call.name);
        call.resolve(nullptr);
        return true;
    });
    test::HeadlessApp app(std::move(b));
    EXPECT_EQ(app.call("one"), Result<Json>(nullptr));
    EXPECT_EQ(app.call("two"), Result<Json>(nullptr));
    EXPECT_EQ(seen, (std::vector<std::string>{"setup with main", "call one", "call two"}));
}

TEST(SetupOrder, FailedSetupStopsTheLoop) {
    AppBuilder b;
    b.setup([](App&) -> Result<void> { return fail("dialog facility failed"); });
    auto shell = HeadlessShell::build(std::move(b), test::main_window_context());
    ASSERT_TRUE(shell);
    testing::internal::CaptureStderr();
    int code = (*shell)->run();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 101);
    EXPECT_EQ(err, "Failed to setup app: error encountered during setup hook: dialog facility failed\n");
}

TEST(SetupOrder, DuplicateConfiguredWindowFails) {
    AppContext ctx = test::main_window_context();
    ctx.config.windows.push_back(ctx.config.windows[0]);
    auto shell = HeadlessShell::build({}, std::move(ctx));
    ASSERT_TRUE(shell);
    testing::internal::CaptureStderr();
    EXPECT_EQ((*shell)->run(), 101);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to setup app: a window with the label `main` already exists\n");
}

TEST(SetupOrder, ClosingTheLastWindowEndsTheLoop) {
    AppBuilder b;
    b.setup([](App& app) -> Result<void> {
        app.get_webview_window("main")->close();
        return {};
    });
    auto shell = HeadlessShell::build(std::move(b), test::main_window_context());
    ASSERT_TRUE(shell);
    EXPECT_EQ((*shell)->run(), 0);
    EXPECT_TRUE((*shell)->app().windows().empty());
}

}  // namespace
}  // namespace tonvexa
