// The program's start-up: the builder with the set-up step and the command
// dispatcher, the context built on a thread of its own with an 8 MiB stack,
// the window application, and its event loop until it ends.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "common/result.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace tonvexa {

inline constexpr std::size_t context_thread_stack = std::size_t{8} << 20;

// The exit code of every failed start-up.
inline constexpr int startup_failure_code = 101;

// Runs `fn` on a new thread with a stack of `stack` bytes and waits for it
// to end; the system's error text when the thread cannot be started.
Result<void> run_on_thread_with_stack(std::size_t stack, const std::function<void()>& fn);

using ContextBuilder = std::function<Result<AppContext>(std::unique_ptr<AssetProvider>)>;

// Starts the program with the compiled-in context and never returns: the
// process ends with the event loop's exit code, or with 101 and a line on
// standard error when start-up fails.
[[noreturn]] void run();

// The same with the context built by `build` (tests give a failing one) and
// the window's automation rule (the test build of the window allows it).
[[noreturn]] void run_with(const ContextBuilder& build, WindowAutomation automation = WindowAutomation::refused);

}  // namespace tonvexa
