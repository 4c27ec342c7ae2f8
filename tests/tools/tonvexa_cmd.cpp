// tonvexa-cmd: the headless command runner (see tools/command_runner.hpp for
// the line protocol). Reads calls from standard input, writes answers and
// events to standard output.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/command_runner.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::puts("usage: tonvexa-cmd [--timeout-ms N] [--window LABEL]...\n"
                  "  one JSON call per line on standard input: {\"id\": N, \"cmd\": NAME, \"args\": {...}}\n"
                  "  answers and events, one JSON object per line, on standard output");
        return 0;
    }
    auto options = tonvexa::tools::parse_runner_options(args);
    if (!options) {
        std::fprintf(stderr, "tonvexa-cmd: %s\n", options.error().c_str());
        return 64;
    }
    // A reader that goes away must not kill the runner in the middle of a call.
    std::signal(SIGPIPE, SIG_IGN);
    const int code = tonvexa::tools::run_command_runner(stdin, stdout, *options);
    std::fflush(stdout);
    std::fflush(stderr);
    // A job still running after a drain time-out must not hold the exit.
    if (code != 0) std::_Exit(code);
    return code;
}
