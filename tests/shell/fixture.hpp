// A headless application for shell tests: window "main" configured, calls
// injected, replies and events collected.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shell/facility_scopes.hpp"
#include "shell/headless.hpp"
#include "shell/permissions.hpp"

namespace tonvexa::test {

struct Event {
    std::string window, name;
    Json payload;
};

// Admits every built-in command and gives each call the same scopes.
class AllowAll : public PermissionAuthority, public ScopeAuthority {
public:
    explicit AllowAll(CallScopes scopes = {}) : scopes_(std::move(scopes)) {}
    bool allows(const CallerWindow&, std::string_view) const override { return true; }
    CallScopes call_scopes(const CallerWindow&, std::string_view) const override { return scopes_; }

private:
    CallScopes scopes_;
};

inline AppContext main_window_context() {
    AppContext ctx;
    WindowDefinition main;
    main.label = "main";
    main.title = "Main";
    ctx.config.windows.push_back(main);
    return ctx;
}

class HeadlessApp {
public:
    explicit HeadlessApp(AppBuilder builder = {}, AppContext ctx = main_window_context()) {
        auto built = HeadlessShell::build(std::move(builder), std::move(ctx));
        if (!built) throw std::runtime_error(built.error());
        shell = std::move(*built);
    }

    // Calls `name` from window "main" of `origin` and runs the loop until
    // the answer arrives (at most 5 s).
    Result<Json> call(std::string name, CallPayload payload = Json::object(), std::string origin = "local",
                      std::string window = "main") {
        auto answer = std::make_shared<std::optional<Result<Json>>>();
        shell->call(std::move(window), std::move(origin), std::move(name), std::move(payload),
                    [answer](const Result<Json>& a) { *answer = a; });
        bool done = shell->run_until([&] { return answer->has_value(); }, std::chrono::seconds(5));
        if (!done) return fail("test: no answer within 5 s");
        return **answer;
    }

    void listen() {
        shell->set_event_listener([this](const std::string& w, const std::string& n, const Json& p) {
            events.push_back({w, n, p});
        });
    }

    bool run_until(const std::function<bool()>& done, int ms = 5000) {
        return shell->run_until(done, std::chrono::milliseconds(ms));
    }

    App& app() { return shell->app(); }

    std::unique_ptr<HeadlessShell> shell;
    std::vector<Event> events;
};

}  // namespace tonvexa::test
