// tonvexa-emulate [options] SCENARIO.json -- COMMAND [ARGS...]
//
// Hosts the emulated devices that a scenario describes and runs COMMAND
// under them (umockdev's preload library and our open() guard preloaded,
// $UMOCKDEV_DIR pointing at the testbed). The devices live exactly as long
// as the command: the runner exits with the command's exit code (128 + N
// when signal N ended it; 124 when the time limit ended it). SIGINT,
// SIGTERM, SIGHUP, SIGQUIT and SIGUSR2 are passed on to the command;
// SIGUSR1 applies the next monitor change of the scenario's "on_signal"
// lists. The command is sent SIGTERM if the runner dies.
//
// The command runs in a process group of its own (given the terminal when
// the runner had it), and the runner adopts whatever the command leaves
// behind (child subreaper). However the command ends (by itself, by a signal
// passed on, at the time limit), whatever is left of its group, and every
// process it left orphaned, is sent SIGTERM and, still there after a grace
// time, SIGKILL, before the runner exits: nothing outlives the devices.
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "emulator/scenario.hpp"

extern char** environ;

namespace tonvexa::emu {
namespace {

constexpr Millis kKillGrace{2000};

// The runner's own children that are still there (the command's orphans,
// reparented to it), by /proc.
std::vector<pid_t> adopted_children() {
    std::vector<pid_t> out;
    const std::string self = std::to_string(::getpid());
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (const dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: comm may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self) out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(proc);
    return out;
}

void reap_all() {
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
}

// Ends what is left of process group `group` and every adopted child:
// SIGTERM, then SIGKILL for what is still there after the grace time.
void end_leftovers(pid_t group) {
    auto signal_all = [group](int sig) {
        bool any = ::kill(-group, sig) == 0;
        for (pid_t p : adopted_children()) any = ::kill(p, sig) == 0 || any;
        return any;
    };
    reap_all();
    if (!signal_all(SIGTERM)) return;
    const TimePoint until = Clock::now() + kKillGrace;
    while (Clock::now() < until) {
        reap_all();
        if (::kill(-group, 0) != 0 && adopted_children().empty()) return;
        timespec pause{0, 20'000'000};
        ::nanosleep(&pause, nullptr);
    }
    signal_all(SIGKILL);
    const TimePoint last = Clock::now() + kKillGrace;
    while (Clock::now() < last && (::kill(-group, 0) == 0 || !adopted_children().empty())) {
        reap_all();
        timespec pause{0, 5'000'000};
        ::nanosleep(&pause, nullptr);
    }
    reap_all();
}

// Gives the terminal on standard input to `group` as its foreground (with
// SIGTTOU held back: the caller may be in the background by then).
void give_terminal(pid_t group) {
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    ::tcsetpgrp(STDIN_FILENO, group);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void usage() {
    std::cerr << "usage: tonvexa-emulate [--timeout SECONDS] [--flash-dump FILE] [--record FILE] "
                 "SCENARIO.json -- COMMAND [ARGS...]\n";
}

struct Options {
    std::string scenario;
    std::vector<std::string> command;
    std::optional<Millis> timeout;
    std::string flash_dump;
    std::string record;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") break;
        if ((a == "--timeout" || a == "--flash-dump" || a == "--record") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "--timeout") {
                char* end = nullptr;
                const double s = std::strtod(v.c_str(), &end);
                if (*end != '\0' || !(s > 0) || s > 86400) return std::nullopt;
                o.timeout = Millis(static_cast<long long>(s * 1000));
            } else if (a == "--flash-dump") {
                o.flash_dump = v;
            } else {
                o.record = v;
            }
        } else if (o.scenario.empty() && a.rfind("--", 0) != 0) {
            o.scenario = a;
        } else {
            return std::nullopt;
        }
    }
    if (o.scenario.empty() || i >= argc - 1) return std::nullopt;
    for (++i; i < argc; ++i) o.command.emplace_back(argv[i]);
    return o;
}

// The command's environment: ours, with the testbed and the preloads.
std::vector<std::string> child_environment(const std::string& root) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    std::string preload = Testbed::command_preload();
    // Ours first, then whatever the caller preloaded (without umockdev's
    // library, which the runner put there for itself).
    if (auto it = env.find("LD_PRELOAD"); it != env.end()) {
        std::string rest = it->second;
        std::size_t start = 0;
        while (start <= rest.size()) {
            const std::size_t end = std::min(rest.find_first_of(": ", start), rest.size());
            const std::string entry = rest.substr(start, end - start);
            if (!entry.empty() && entry.find("libumockdev-preload") == std::string::npos) preload += ":" + entry;
            start = end + 1;
        }
    }
    env["LD_PRELOAD"] = preload;
    env.erase("TONVEXA_EMULATE_PRELOADED");
    env["UMOCKDEV_DIR"] = root;
    env["TONVEXA_EMULATE_PID"] = std::to_string(::getpid());
    // The preloads come before a sanitizer runtime in a sanitized command.
    std::string& asan = env["ASAN_OPTIONS"];
    if (asan.find("verify_asan_link_order=0") == std::string::npos) {
        asan = asan.empty() ? "verify_asan_link_order=0" : asan + ":verify_asan_link_order=0";
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

struct Hosted {
    const DeviceSpec* spec = nullptr;
    std::shared_ptr<Device> device;
    std::shared_ptr<Controller> controller;  // when it is one
    std::size_t signal_step = 0;
};

// The boot loaders a controller's resets brought, with their ids:
// "<id>.boot", then "<id>.boot2", "<id>.boot3", ... (a controller that came
// back after a flash can be reset again).
std::vector<std::pair<std::string, std::shared_ptr<BootLoader>>> reset_boot_loaders(const Hosted& h) {
    std::vector<std::pair<std::string, std::shared_ptr<BootLoader>>> out;
    for (const auto& b : h.controller->boot_loaders()) {
        out.emplace_back(out.empty() ? h.spec->id + ".boot" : format("{}.boot{}", h.spec->id, out.size() + 1), b);
    }
    return out;
}

void plug_logged(Testbed& bed, const Hosted& h) {
    try {
        bed.plug(h.device, h.spec->where);
    } catch (const std::exception& e) {
        std::cerr << "tonvexa-emulate: cannot plug " << h.spec->id << ": " << e.what() << "\n";
    }
}

// Runs the monitor steps of one controller: step i, then i + 1 after its
// wait, round again when the list repeats.
void schedule_level_step(Testbed& bed, std::shared_ptr<Controller> c, const DeviceSpec* spec, std::size_t i) {
    if (i >= spec->level_steps.size()) {
        if (!spec->repeat_steps) return;
        i = 0;
    }
    bed.after(spec->level_steps[i].after, [c, spec, i](Testbed& t) {
        MonitorConfig m = c->monitor();
        spec->level_steps[i].apply(m);
        c->set_monitor(m);
        schedule_level_step(t, c, spec, i + 1);
    });
}

void write_json(const std::string& path, const Json& json, const char* what) {
    std::ofstream out(path, std::ios::trunc);
    out << json.dump(1) << '\n';
    if (!out) std::cerr << "tonvexa-emulate: cannot write the " << what << " to " << path << "\n";
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

int run(const Options& opt) {
    Scenario scenario;
    try {
        scenario = load_scenario(opt.scenario);
    } catch (const std::exception& e) {
        std::cerr << "tonvexa-emulate: " << e.what() << "\n";
        return 2;
    }
    const std::string flash_dump = opt.flash_dump.empty() ? scenario.flash_dump : opt.flash_dump;
    const std::string record = opt.record.empty() ? scenario.record : opt.record;
    const std::optional<Millis> timeout = opt.timeout ? opt.timeout : scenario.timeout;

    // Signals are taken synchronously below; every thread (umockdev's, the
    // testbed's) inherits the mask, so block them first.
    sigset_t waited;
    sigemptyset(&waited);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&waited, s);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &waited, &previous);

    std::unique_ptr<Testbed> bed;
    std::vector<Hosted> hosted;
    try {
        bed = std::make_unique<Testbed>();
        for (const DeviceSpec& d : scenario.devices) {
            Hosted h;
            h.spec = &d;
            if (d.kind == DeviceSpec::Kind::BootLoader) {
                h.device = std::make_shared<BootLoader>(d.boot);
            } else {
                h.controller = std::make_shared<Controller>(d.controller);
                h.device = h.controller;
            }
            if (d.present) bed->plug(h.device, d.where);
            hosted.push_back(std::move(h));
        }
    } catch (const std::exception& e) {
        std::cerr << "tonvexa-emulate: " << e.what() << "\n";
        return 2;
    }
    for (const Hosted& h : hosted) {
        if (h.controller && !h.spec->level_steps.empty()) schedule_level_step(*bed, h.controller, h.spec, 0);
    }
    for (const BusStep& step : scenario.steps) {
        for (const Hosted& h : hosted) {
            if (h.spec->id != step.device) continue;
            bed->after(step.at, [h, action = step.action](Testbed& t) {
                if (action == BusStep::Action::Unplug) t.unplug(h.device);
                else plug_logged(t, h);
            });
        }
    }

    // The command.
    const std::vector<std::string> env = child_environment(bed->root_dir());
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const std::string& a : opt.command) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t runner = ::getpid();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const bool had_terminal = ::isatty(STDIN_FILENO) != 0 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
    const pid_t child = ::fork();
    if (child < 0) {
        std::cerr << "tonvexa-emulate: fork: " << std::strerror(errno) << "\n";
        return 2;
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != runner) ::_exit(127);
        ::setpgid(0, 0);
        if (had_terminal) give_terminal(::getpid());
        for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) std::signal(s, SIG_DFL);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::execvpe(args[0], args.data(), envp.data());
        const char* msg = "tonvexa-emulate: cannot start the command\n";
        [[maybe_unused]] const ssize_t n = ::write(2, msg, std::strlen(msg));
        ::_exit(127);
    }

    ::setpgid(child, child);  // also here: no signal may reach the group before it exists

    int code = 1;
    const TimePoint start = Clock::now();
    std::optional<TimePoint> kill_at;
    bool timed_out = false;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            code = timed_out ? 124 : exit_code_of(status);
            break;
        }
        const TimePoint now = Clock::now();
        if (timeout && !timed_out && now - start >= *timeout) {
            std::cerr << "tonvexa-emulate: time limit reached; stopping the command\n";
            ::kill(-child, SIGTERM);
            timed_out = true;
            kill_at = now + kKillGrace;
        }
        if (kill_at && now >= *kill_at) {
            ::kill(-child, SIGKILL);
            kill_at.reset();
        }
        timespec wait{0, 100'000'000};  // also polls waitpid: a SIGCHLD may be merged
        siginfo_t info{};
        const int sig = ::sigtimedwait(&waited, &info, &wait);
        if (sig == SIGUSR1) {
            for (Hosted& h : hosted) {
                if (!h.controller || h.spec->on_signal.empty()) continue;
                MonitorConfig m = h.controller->monitor();
                h.spec->on_signal[h.signal_step % h.spec->on_signal.size()].apply(m);
                h.controller->set_monitor(m);
                ++h.signal_step;
            }
        } else if (sig > 0 && sig != SIGCHLD) {
            ::kill(-child, sig);
        }
    }
    end_leftovers(child);
    if (had_terminal) give_terminal(::getpgrp());

    if (!flash_dump.empty()) {
        Json loaders = Json::array();
        auto add = [&](const std::string& id, const std::shared_ptr<BootLoader>& b) {
            Json j = Json::object();
            j["id"] = id;
            const Json state = boot_loader_json(b->state());
            for (const auto& [k, v] : state.items()) j[k] = v;
            loaders.push_back(std::move(j));
        };
        for (const Hosted& h : hosted) {
            if (auto b = std::dynamic_pointer_cast<BootLoader>(h.device)) add(h.spec->id, b);
            if (h.controller) {
                for (const auto& [id, b] : reset_boot_loaders(h)) add(id, b);
            }
        }
        write_json(flash_dump, Json{{"boot_loaders", std::move(loaders)}}, "flash dump");
    }
    if (!record.empty()) {
        Json devices = Json::array();
        auto add = [&](const std::string& id, const std::string& kind, const Device& d) {
            Json j = Json::object();
            j["id"] = id;
            j["kind"] = kind;
            const Json rec = device_record_json(d, bed->location_of(d));
            for (const auto& [k, v] : rec.items()) j[k] = v;
            devices.push_back(std::move(j));
        };
        for (const Hosted& h : hosted) {
            const char* kind = h.spec->kind == DeviceSpec::Kind::BootLoader  ? "boot_loader"
                               : h.spec->kind == DeviceSpec::Kind::Unrelated ? "unrelated"
                                                                             : "controller";
            add(h.spec->id, kind, *h.device);
            if (h.controller) {
                for (const auto& [id, b] : reset_boot_loaders(h)) add(id, "boot_loader", *b);
            }
        }
        write_json(record, Json{{"devices", std::move(devices)}}, "record");
    }
    bed.reset();
    return code;
}

}  // namespace
}  // namespace tonvexa::emu

int main(int argc, char** argv) {
    // The runner itself runs under umockdev's preload library too: the
    // testbed's uevents are built with libudev, which must see the
    // testbed's /sys (without it a running command never hears of a device
    // that arrives or leaves, a reset's boot loader included).
    if (!tonvexa::emu::in_emulated_environment()) {
        if (std::getenv("TONVEXA_EMULATE_PRELOADED") != nullptr) {
            std::cerr << "tonvexa-emulate: cannot load libumockdev-preload.so.0\n";
            return 2;
        }
        const char* old = std::getenv("LD_PRELOAD");
        std::string preload = "libumockdev-preload.so.0";
        if (old != nullptr && *old != '\0') preload += std::string(":") + old;
        ::setenv("LD_PRELOAD", preload.c_str(), 1);
        ::setenv("TONVEXA_EMULATE_PRELOADED", "1", 1);
        // A sanitized runner: the preload comes before the sanitizer runtime.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":verify_asan_link_order=0"
                                                                     : "verify_asan_link_order=0";
        ::setenv("ASAN_OPTIONS", options.c_str(), 1);
        ::execv("/proc/self/exe", argv);
        std::cerr << "tonvexa-emulate: cannot restart under umockdev: " << std::strerror(errno) << "\n";
        return 2;
    }
    const auto options = tonvexa::emu::parse_options(argc, argv);
    if (!options) {
        tonvexa::emu::usage();
        return 2;
    }
    return tonvexa::emu::run(*options);
}
