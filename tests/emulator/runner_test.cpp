// tonvexa-emulate as other tests use it: a scenario file, a command run
// under its devices (tonvexa-emu-probe, a plain libusb / hidapi client), the
// exit code, the flash dump and the record file.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kProbe = TONVEXA_EMU_PROBE;

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs tonvexa-emulate with `args`; kills it when it outlives `limit`.
// `during`, when given, runs once the runner has started (with its pid).
Outcome emulate(const std::vector<std::string>& args, std::chrono::milliseconds limit = 20s,
            const std::function<void(pid_t)>& during = {}) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        std::vector<char*> argv{const_cast<char*>(TONVEXA_EMULATE)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(126);
    }
    close(out[1]);
    close(err[1]);
    if (during) during(pid);
    Outcome r;
    const auto end = Clock::now() + limit;
    bool open_out = true;
    bool open_err = true;
    while (open_out || open_err) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            ADD_FAILURE() << "tonvexa-emulate did not end in time";
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left)) < 0) break;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                (i == 0 ? open_out : open_err) = false;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

class Runner : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        dir_ = fs::path(tmp != nullptr ? tmp : "/tmp") /
               ("emulate-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string scenario(const std::string& json) {
        const fs::path p = dir_ / "scenario.json";
        std::ofstream(p) << json;
        return p;
    }
    std::string path(const std::string& name) const { return dir_ / name; }
    static tonvexa::Json read_json(const std::string& file) {
        std::ifstream in(file);
        return tonvexa::Json::parse(in);
    }

    fs::path dir_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A shell snippet: runs `cmd` every 100 ms (at most 100 times) until the
// shell test `cond` holds for its output "$out", then prints that output.
// Waits for a change instead of guessing how long it takes on a loaded machine.
std::string until(const std::string& cmd, const std::string& cond) {
    return "for i in $(seq 100); do out=$(" + cmd + "); if " + cond + "; then break; fi; sleep 0.1; done; echo \"$out\"; ";
}

// The shell test "the output holds `text`".
std::string holds(const std::string& text) { return "echo \"$out\" | grep -qF -- '" + text + "'"; }

bool has_line(const std::string& text, const std::string& line) {
    for (const std::string& l : lines_of(text)) {
        if (l == line) return true;
    }
    return false;
}

TEST_F(Runner, TheCommandSeesTheScenariosDevicesAndItsExitCodeComesBack) {
    const std::string s = scenario(R"({"devices": [
        {"id": "ctrl", "product_id": "0x1234", "bus": 1, "address": 5},
        {"kind": "boot_loader", "bus": 2, "address": 9},
        {"kind": "unrelated", "address": 3},
        {"product_id": 2, "address": 11, "product": "Locked", "open_error": "EACCES"}
    ]})");
    const Outcome r = emulate({s, "--", "sh", "-c", kProbe + " list; " + kProbe + " hid; exit 7"});
    EXPECT_EQ(r.code, 7) << r.err;
    EXPECT_TRUE(has_line(r.out, "8888:1234 1/5 Arvello|Arvello DSP Controller")) << r.out;
    EXPECT_TRUE(has_line(r.out, "0000:2244 2/9 Arvello|Arvello USB Boot")) << r.out;
    EXPECT_TRUE(has_line(r.out, "046d:c077 1/3 Logitech|USB Optical Mouse")) << r.out;
    EXPECT_TRUE(has_line(r.out, "8888:0002 1/11 | open: Access denied (insufficient permissions)")) << r.out;
    // hidapi's hidraw back end sees the controllers' HID interfaces; the
    // locked one's hidraw node refuses to open as well.
    EXPECT_TRUE(has_line(r.out, "8888:1234 Arvello DSP Controller")) << r.out;
    EXPECT_TRUE(has_line(r.out, "8888:0002 Locked (cannot open)")) << r.out;
}

TEST_F(Runner, MonitorLevelsMoveOnTimedStepsAndOnSignal) {
    std::string s = scenario(R"({"devices": [
        {"bus": 1, "address": 5,
         "monitor": {"levels": [1, 2, 3, 4, 5, 6, 7],
                     "steps": [{"after_ms": 1500, "levels_db": [0, 0, -6.020599, 0, 0, 0, 0], "gate": -1}]}}
    ]})");
    // Timed: a reading at once sees the first answer, later ones the step.
    const std::string read = kProbe + " monitor 1 5";
    Outcome r = emulate({s, "--", "sh", "-c", read + "; " + until(read, holds("gate -1"))});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> seen = lines_of(r.out);
    ASSERT_EQ(seen.size(), 2u) << r.out;
    EXPECT_EQ(seen[0], "levels 1 2 3 4 5 6 7 gate 0");
    EXPECT_EQ(seen[1], "levels 8388607 8388607 4194304 8388607 8388607 8388607 8388607 gate -1");

    // On SIGUSR1 (the runner's pid is in the command's environment): each
    // signal applies the next change.
    s = scenario(R"({"devices": [
        {"bus": 1, "address": 5,
         "monitor": {"levels": [1, 2, 3, 4, 5, 6, 7],
                     "on_signal": [{"levels": [9, 9, 9, 9, 9, 9, 9]}, {"gate": 3}]}}
    ]})");
    const std::string signal = "kill -USR1 $TONVEXA_EMULATE_PID; ";
    r = emulate({s, "--", "sh", "-c",
                 read + "; " + signal + until(read, holds("levels 9 ")) + signal + until(read, holds("gate 3"))});
    ASSERT_EQ(r.code, 0) << r.err;
    seen = lines_of(r.out);
    ASSERT_EQ(seen.size(), 3u) << r.out;
    EXPECT_EQ(seen[0], "levels 1 2 3 4 5 6 7 gate 0");
    EXPECT_EQ(seen[1], "levels 9 9 9 9 9 9 9 gate 0");
    EXPECT_EQ(seen[2], "levels 9 9 9 9 9 9 9 gate 3");
}

// The controller stays on the bus long enough for its reset reply to be read
// on a loaded machine: one that leaves first answers no reply byte, as it should.
TEST_F(Runner, FlashDumpAndRecordShowWhatTheDevicesReceived) {
    const std::string s = scenario(R"({"devices": [
        {"id": "boot", "kind": "boot_loader", "bus": 2, "address": 9, "flags": ["55 aa 55 aa"]},
        {"id": "ctrl", "bus": 1, "address": 5, "reset": {"leave_after_ms": 300, "appear_after_ms": 50}}
    ], "flash_dump": ")" + path("flash.json") + R"("})");
    const std::string record = path("record.json");
    const Outcome r = emulate({"--record", record, s, "--", "sh", "-c",
                           kProbe + " flash 2 9 && " + kProbe + " reset 1 5 && " +
                               until(kProbe + " list", holds("0000:2244 1/6"))});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has_line(r.out, "flags 55 aa 55 aa")) << r.out;
    EXPECT_TRUE(has_line(r.out, "ack 55 of 256 bytes")) << r.out;
    EXPECT_TRUE(has_line(r.out, "reset reply 55")) << r.out;
    EXPECT_TRUE(has_line(r.out, "0000:2244 1/6 Arvello|Arvello USB Boot")) << r.out;  // the controller's reset

    const tonvexa::Json dump = read_json(path("flash.json"));
    ASSERT_EQ(dump["boot_loaders"].size(), 2u) << dump.dump(1).substr(0, 2000);
    const tonvexa::Json& boot = dump["boot_loaders"][0];
    EXPECT_EQ(boot["id"], "boot");
    EXPECT_EQ(boot["frame_counts"]["cxxx"], 1);
    EXPECT_EQ(boot["flag_queries"], 1);
    ASSERT_EQ(boot["sections"].size(), 1u);
    EXPECT_EQ(boot["sections"][0]["label"], "Const");
    EXPECT_EQ(boot["sections"][0]["size"], 4096);
    EXPECT_EQ(boot["sections"][0]["address"], 0x10000);
    EXPECT_EQ(boot["sections"][0]["acks"], 1);
    // Sixteen reports filled with 1..16: the one chunk as received.
    ASSERT_TRUE(boot["flash"].contains("Const"));
    const std::string flash = boot["flash"]["Const"];
    ASSERT_EQ(flash.size(), 2u * 4096);
    EXPECT_EQ(flash.substr(0, 2), "01");
    EXPECT_EQ(flash.substr(2 * 4095, 2), "10");
    EXPECT_EQ(dump["boot_loaders"][1]["id"], "ctrl.boot");

    const tonvexa::Json rec = read_json(record);
    ASSERT_EQ(rec["devices"].size(), 3u) << rec.dump(1).substr(0, 2000);
    EXPECT_EQ(rec["devices"][1]["id"], "ctrl");
    EXPECT_EQ(rec["devices"][1]["present"], false);
    EXPECT_EQ(rec["devices"][2]["id"], "ctrl.boot");
    EXPECT_EQ(rec["devices"][2]["bus"], 1);
    EXPECT_EQ(rec["devices"][2]["address"], 6);
    bool saw_reset = false;
    for (const auto& t : rec["devices"][1]["transfers"]) saw_reset = saw_reset || t["kind"] == "reset_request";
    EXPECT_TRUE(saw_reset);
    EXPECT_GE(rec["devices"][0]["stats"]["opens"], 1);
}

// A program that keeps running (the window, tonvexa-cmd) learns of devices
// that come and go from uevents, not from a fresh listing.
TEST_F(Runner, ARunningCommandSeesTheBootLoaderOfAReset) {
    const std::string s = scenario(R"({"devices": [
        {"bus": 1, "address": 5, "reset": {"leave_after_ms": 20, "appear_after_ms": 100}}
    ]})");
    const Outcome r = emulate({s, "--", kProbe, "reset-watch", "1", "5"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has_line(r.out, "boot 1/6")) << r.out;
}

// umockdev puts a unix socket per device node under its root: a testbed
// made under a long $TMPDIR would answer nothing. The command keeps $TMPDIR.
TEST_F(Runner, ALongTmpdirStillWorks) {
    const std::string deep = path(std::string(90, 'd'));
    fs::create_directories(deep);
    const std::string s = scenario(R"({"devices": [{"bus": 1, "address": 5}]})");
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old != nullptr ? old : "";
    setenv("TMPDIR", deep.c_str(), 1);
    const Outcome r = emulate({s, "--", "sh", "-c", "echo \"$TMPDIR\"; " + kProbe + " monitor 1 5"});
    if (old != nullptr) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has_line(r.out, deep)) << r.out;
    EXPECT_TRUE(has_line(r.out, "levels 0 0 0 0 0 0 0 gate 0")) << r.out;
}

TEST_F(Runner, BusStepsPlugAndUnplugDuringTheRun) {
    const std::string s = scenario(R"({"devices": [
        {"id": "late", "bus": 1, "address": 8, "present": false},
        {"id": "leaving", "bus": 1, "address": 5}
    ], "steps": [{"at_ms": 1000, "plug": "late"}, {"at_ms": 1000, "unplug": "leaving"}]})");
    const std::string list = kProbe + " list";
    const Outcome r = emulate(
        {s, "--", "sh", "-c", list + "; echo --; " + until(list, holds("1/8") + " && ! " + holds("1/5"))});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string before = r.out.substr(0, r.out.find("--"));
    const std::string after = r.out.substr(r.out.find("--"));
    EXPECT_NE(before.find("1/5"), std::string::npos) << r.out;
    EXPECT_EQ(before.find("1/8"), std::string::npos) << r.out;
    EXPECT_NE(after.find("1/8"), std::string::npos) << r.out;
    EXPECT_EQ(after.find("1/5"), std::string::npos) << r.out;
}

TEST_F(Runner, EndsWithItsCommandAndPassesSignalsOn) {
    const std::string s = scenario(R"({"devices": [{"address": 5}]})");
    // A signal to the runner reaches the command, which ends the run.
    auto start = Clock::now();
    Outcome r = emulate({s, "--", "sleep", "20"}, 10s, [](pid_t runner) {
        std::this_thread::sleep_for(300ms);
        kill(runner, SIGTERM);
    });
    EXPECT_EQ(r.code, 128 + SIGTERM) << r.err;
    EXPECT_LT(Clock::now() - start, 5s);

    start = Clock::now();
    r = emulate({"--timeout", "0.3", s, "--", "sleep", "20"});
    EXPECT_EQ(r.code, 124);
    EXPECT_NE(r.err.find("time limit"), std::string::npos) << r.err;
    EXPECT_LT(Clock::now() - start, 5s);

    r = emulate({s, "--", "/nonexistent/command"});
    EXPECT_EQ(r.code, 127);
}

TEST_F(Runner, LeavesNothingBehindOnAnyExitPath) {
    const std::string s = scenario(R"({"devices": [{"address": 5}]})");
    // What the command leaves: a process of its group, one that ignores
    // SIGTERM, and one in a session of its own; each holds the runner's
    // output open, so the run's output ends only when the last of them is gone.
    const std::string leaves =
        "sleep 120 & (trap '' TERM; exec sleep 121) & setsid sleep 122 & sleep 0.2; ";
    struct Case {
        const char* path;
        std::vector<std::string> args;
        bool signal_runner;
        int code;
    };
    const Case cases[] = {
        {"the command exits", {s, "--", "sh", "-c", leaves + "exit 3"}, false, 3},
        {"the time limit", {"--timeout", "0.6", s, "--", "sh", "-c", leaves + "sleep 20"}, false, 124},
        {"a signal to the runner", {s, "--", "sh", "-c", leaves + "sleep 20"}, true, 128 + SIGTERM},
    };
    for (const Case& c : cases) {
        const auto start = Clock::now();
        const Outcome r = emulate(c.args, 60s, [&](pid_t runner) {
            if (!c.signal_runner) return;
            std::this_thread::sleep_for(600ms);
            kill(runner, SIGTERM);
        });
        EXPECT_EQ(r.code, c.code) << c.path << ": " << r.err;
        // The run itself takes a few seconds (grace times included); what
        // it left would hold the output for two minutes.
        EXPECT_LT(Clock::now() - start, 40s) << c.path << ": something outlived the runner";
    }
}

TEST_F(Runner, RefusesBadUseBeforeStartingAnything) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::string bad = scenario(R"({"devices": [{"kind": "toaster"}]})");
    const Case cases[] = {
        {{bad, "--", "true"}, "devices[0].kind"},
        {{path("missing.json"), "--", "true"}, "cannot read"},
        {{bad}, "usage:"},
        {{"--timeout", "soon", bad, "--", "true"}, "usage:"},
    };
    for (const Case& c : cases) {
        const Outcome r = emulate(c.args);
        EXPECT_EQ(r.code, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
