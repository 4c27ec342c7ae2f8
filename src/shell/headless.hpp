// The shell without a window: the same application core (state, runtime,
// bridge, permission check, events) driven programmatically. Page calls are
// injected with the calling window and origin; replies and events arrive at
// callbacks on the loop's thread. Used by unit tests and by the headless
// command runner.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "shell/app.hpp"

namespace tonvexa {

class HeadlessShell {
public:
    using ReplyCallback = std::function<void(const Result<Json>& answer)>;
    using EventCallback = std::function<void(const std::string& window, const std::string& event, const Json& payload)>;

    // Builds the application; the configured windows and the set-up step
    // come when the loop first runs.
    static Result<std::unique_ptr<HeadlessShell>> build(AppBuilder builder, AppContext context);
    ~HeadlessShell();

    App& app();

    using ChannelCallback =
        std::function<void(const std::string& window, std::uint32_t channel, const Json& message)>;

    // Where the pages' events go. Until a listener is set, events wait
    // (none is lost); setting one delivers the waiting ones in order.
    void set_event_listener(EventCallback listener);

    // Where messages to the pages' callback channels go; without a listener
    // they are dropped (there is no page to hear them).
    void set_channel_listener(ChannelCallback listener);

    // Injects a page call from window `window` whose page is at `origin`:
    // "local" (the application's own page) or an address. Thread-safe; the
    // call reaches the application on the loop's thread and `on_reply` runs
    // there with the answer. A window label that does not exist is answered
    // with an error text.
    void call(std::string window, std::string origin, std::string name, CallPayload payload, ReplyCallback on_reply);

    // Calls injected and not answered yet.
    std::size_t pending_calls() const;

    // Runs the loop until app().exit(); its exit code.
    int run();
    // Runs the loop on this thread until `done()` is true (checked after
    // each piece of work) or `timeout` passes; false on time-out.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

private:
    struct Impl;
    explicit HeadlessShell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tonvexa
