// The open() guard under fork: a process whose threads keep opening device
// nodes through every guarded entry point (and through umockdev's wrapper
// under it) forks again and again; each child opens through every entry
// point itself before it exits. A lock held into a child shows as a child
// that never exits: each one is given a bounded time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

#include "emulator/testbed.hpp"

extern "C" int __open_2(const char* path, int flags);
extern "C" int __open64_2(const char* path, int flags);

namespace tonvexa::emu {
namespace {

using OpenCall = int (*)(const char*);

// Every entry point the guard wraps. umockdev's wrapper locks while it maps
// any path; a /dev node it also tracks per descriptor, which it does not do
// safely from several threads at once, so the busy threads open a path it
// passes through and the children open both.
const OpenCall kEntries[] = {
    [](const char* p) { return ::open(p, O_RDONLY | O_CLOEXEC); },
    [](const char* p) { return ::open64(p, O_RDONLY | O_CLOEXEC); },
    [](const char* p) { return ::openat(AT_FDCWD, p, O_RDONLY | O_CLOEXEC); },
    [](const char* p) { return ::openat64(AT_FDCWD, p, O_RDONLY | O_CLOEXEC); },
    [](const char* p) { return __open_2(p, O_RDONLY | O_CLOEXEC); },
    [](const char* p) { return __open64_2(p, O_RDONLY | O_CLOEXEC); },
};
const char* const kBusyPaths[] = {"/proc/self/stat"};
const char* const kChildPaths[] = {"/proc/self/stat", "/dev/null"};

template <std::size_t N>
bool open_every_way(const char* const (&paths)[N]) {
    for (OpenCall call : kEntries) {
        for (const char* path : paths) {
            const int fd = call(path);
            if (fd < 0) return false;
            ::close(fd);
        }
    }
    return true;
}

// 0 when the child exited 0 within `limit`; else its status, or -1 (killed
// after the limit).
int wait_bounded(pid_t child, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : (status == 0 ? 1 : status);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(OpenGuardFork, ChildrenOfABusyProcessOpenThroughEveryEntryPoint) {
    ASSERT_TRUE(in_emulated_environment()) << "run under umockdev-wrapper";
    Testbed bed;  // umockdev maps /dev for this process from here on
    std::atomic<bool> stop{false};
    std::atomic<long> opened{0};
    std::vector<std::thread> openers;
    for (int t = 0; t < 4; ++t) {
        openers.emplace_back([&] {
            while (!stop.load()) {
                if (open_every_way(kBusyPaths)) opened.fetch_add(1);
            }
        });
    }
    int hung = 0;
    int failed = 0;
    for (int i = 0; i < 150 && hung == 0 && failed == 0; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0) << std::strerror(errno);
        if (child == 0) ::_exit(open_every_way(kChildPaths) ? 0 : 3);
        const int result = wait_bounded(child, std::chrono::milliseconds(3000));
        hung += result == -1;
        failed += result > 0;
    }
    stop = true;
    for (auto& t : openers) t.join();
    EXPECT_EQ(hung, 0) << "children stuck inside open()";
    EXPECT_EQ(failed, 0) << "children whose open() failed";
    EXPECT_GT(opened.load(), 0);
}

}  // namespace
}  // namespace tonvexa::emu
