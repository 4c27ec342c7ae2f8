// The headless command runner: page calls read as JSON lines, fed to the
// program's own dispatcher, set-up step, shared state and events through the
// headless shell, without a window; answers and events written as JSON
// lines. A test tool, not shipped.
//
// Input, one JSON object per line:
//   {"id": N, "cmd": NAME, "args": {...}}       a call ("args" may be left out: {})
//   {"id": N, "cmd": NAME, "bytes": [1, 2]}     a call with a raw byte payload
//     optional on a call: "window": LABEL (default "main"),
//                         "origin": "local" | URL (default "local": the
//                         application's own page)
//   {"wait": N}                                 read no further line until the
//                                               call with id N has answered
//   {"wait_event": NAME, "count": K}            ... until K events NAME (default 1)
//                                               have arrived since the start
//     optional on a wait: "timeout_ms" (default 60000)
// Blank lines are skipped. The id is an integer or a string; it is echoed
// as given.
//
// Output, one JSON object per line, in the order things happen:
//   {"id": N, "ok": VALUE}            a call answered with a value
//   {"id": N, "err": TEXT}            a call answered with an error text, or a
//                                     call line that could not be sent
//   {"event": NAME, "payload": VALUE} an event sent to the page of window "main"
//                                     (other windows: "window": LABEL added)
//   {"err": TEXT}                     an input line without a usable id, or a
//                                     wait that failed or timed out
// Errors about the input itself begin "input line {n}: ", n counted from 1;
// a bad line never ends the runner.
// Lines the program itself prints to standard output (such as
// "gate_state_raw = ...") may stand between them.
//
// Calls are dispatched in input order; asynchronous ones answer when their
// job ends. At the end of the input the runner waits for every pending call
// (at most the drain time-out), then exits 0; when calls are still pending
// then, each gets an "err" line and the exit code is 2.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/context.hpp"

namespace tonvexa::tools {

struct RunnerOptions {
    // How long to wait for pending calls once the input has ended.
    std::chrono::milliseconds drain_timeout{std::chrono::minutes(5)};
    // Windows to configure besides "main".
    std::vector<std::string> extra_windows;
};

// The application the runner drives: the program's set-up step and its
// command dispatcher.
AppBuilder runner_builder();
// Its context: the program's own (configuration with window "main", the
// embedded page, the page's permission set), plus `extra_windows`.
Result<AppContext> runner_context(const RunnerOptions& options);

// Reads `in` to its end and writes `out`; the exit code (0, or 2 when calls
// were still pending at the drain time-out).
int run_command_runner(std::FILE* in, std::FILE* out, const RunnerOptions& options = {});
int run_command_runner(std::FILE* in, std::FILE* out, AppBuilder builder, AppContext context,
                       const RunnerOptions& options);

// Parses the command line of tonvexa-cmd: --timeout-ms N, --window LABEL.
// An error text for anything else.
Result<RunnerOptions> parse_runner_options(const std::vector<std::string>& args);

}  // namespace tonvexa::tools
