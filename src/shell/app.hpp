// The application: built from a builder (the set-up step and the command
// handler) and a context, run by one of the shell's back ends (the real
// window, or the headless one of tests and of the command runner).
//
// Order: the configured windows are created when the loop starts, then the
// set-up step runs once on the loop's thread, then every page call reaches
// the command handler on that thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/events.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "shell/call.hpp"
#include "shell/context.hpp"
#include "shell/runtime.hpp"
#include "shell/state.hpp"
#include "shell/window.hpp"

namespace tonvexa {

class App;

// The set-up step; an error stops the program with
// "Failed to setup app: error encountered during setup hook: {}".
using SetupFn = std::function<Result<void>(App&)>;

class AppBuilder {
public:
    AppBuilder& setup(SetupFn fn) {
        setup_ = std::move(fn);
        return *this;
    }
    AppBuilder& invoke_handler(CommandHandler handler) {
        handler_ = std::move(handler);
        return *this;
    }
    AppBuilder& runtime_options(RuntimeOptions options) {
        runtime_ = options;
        return *this;
    }

    SetupFn setup_;
    CommandHandler handler_;
    RuntimeOptions runtime_;
};

namespace detail {
class AppCore;
}

class App {
public:
    explicit App(std::shared_ptr<detail::AppCore> core);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    StateRegistry& state();
    Runtime& runtime();
    const AppContext& context() const;

    // The application handle: events sent through it reach every window's
    // page listeners. Any thread.
    AppHandlePtr handle();
    Result<void> emit(std::string_view name, const Json& payload);

    // The window labelled `label` whose web view carries that label too.
    WindowPtr get_webview_window(std::string_view label);
    std::vector<WindowPtr> windows();
    // Builds a new window; fails when the label is taken or the window
    // cannot be made. Event loop thread.
    Result<WindowPtr> build_window(const WindowDefinition& definition);

    // Registers a built-in facility; fails when one of that name exists.
    Result<void> register_facility(Facility facility);

    // Runs `fn` on the event loop thread (from any thread).
    void post(std::function<void()> fn);
    // Ends the event loop with `code` (from any thread).
    void exit(int code);

    // Runs the event loop until exit() or the last window closes; the
    // loop's exit code. Creates the configured windows and runs the set-up
    // step when the loop starts. A failure there stops the loop with
    // "Failed to setup app: {}" on standard error and exit code 101.
    int run();

    detail::AppCore& core() { return *core_; }

private:
    std::shared_ptr<detail::AppCore> core_;
};

// The page address the shell serves the embedded page from.
inline constexpr std::string_view app_scheme = "tonvexa";
inline constexpr std::string_view app_origin = "tonvexa://localhost";

}  // namespace tonvexa
