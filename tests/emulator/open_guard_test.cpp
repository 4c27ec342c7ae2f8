// The open() guard under fork: a process whose threads keep calling into
// umockdev's wrappers (open through every guarded entry point, stat and
// access, which take umockdev's path lock without passing the guard, and
// read/write, which take its descriptor lock) forks again and again; each
// child opens through every entry point, stats and writes before it exits.
// A lock held into a child shows as a child that never exits: each one is
// given a bounded time. And fork() itself stays bounded when a thread is
// stuck inside open() with umockdev's path lock held. Last, opens and closes
// from many threads at once keep every descriptor emulated.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <linux/usbdevice_fs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <string>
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

// The calls that take umockdev's locks without passing the guard: stat and
// access (the path lock), a byte through a pipe (the descriptor lock).
bool stat_and_write(const int (&pipe_fds)[2]) {
    struct stat st{};
    if (::stat("/dev/null", &st) != 0 || ::access("/proc/self/stat", R_OK) != 0) return false;
    char byte = 'x';
    return ::write(pipe_fds[1], &byte, 1) == 1 && ::read(pipe_fds[0], &byte, 1) == 1;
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
    Testbed bed;  // umockdev maps /dev for this process from here on (its own thread too)
    std::atomic<bool> stop{false};
    std::atomic<long> opened{0};
    std::atomic<long> statted{0};
    std::vector<std::thread> busy;
    for (int t = 0; t < 4; ++t) {
        busy.emplace_back([&] {
            while (!stop.load()) {
                if (open_every_way(kBusyPaths)) opened.fetch_add(1);
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        busy.emplace_back([&] {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return;
            while (!stop.load()) {
                if (stat_and_write(fds)) statted.fetch_add(1);
            }
            ::close(fds[0]);
            ::close(fds[1]);
        });
    }
    int hung = 0;
    int failed = 0;
    for (int i = 0; i < 150 && hung == 0 && failed == 0; ++i) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0) << std::strerror(errno);
        if (child == 0) ::_exit(open_every_way(kChildPaths) && stat_and_write(fds) ? 0 : 3);
        ::close(fds[0]);
        ::close(fds[1]);
        const int result = wait_bounded(child, std::chrono::milliseconds(3000));
        hung += result == -1;
        failed += result > 0;
    }
    stop = true;
    for (auto& t : busy) t.join();
    EXPECT_EQ(hung, 0) << "children stuck on a lock held at the fork";
    EXPECT_EQ(failed, 0) << "children whose open(), stat() or write() failed";
    EXPECT_GT(opened.load(), 0);
    EXPECT_GT(statted.load(), 0);
}

// A thread stuck inside open() (of a FIFO nobody writes to) keeps umockdev's
// path lock; fork() gives up waiting for it after its bound and goes on.
TEST(OpenGuardFork, AnOpenThatBlocksDoesNotStopFork) {
    ASSERT_TRUE(in_emulated_environment()) << "run under umockdev-wrapper";
    Testbed bed;
    const std::string fifo = bed.root_dir() + "/guard-fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    std::atomic<bool> opened{false};
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);  // blocks until a writer comes
        if (fd >= 0) ::close(fd);
        opened = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the reader is in open() by now
    ASSERT_FALSE(opened.load());

    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) ::_exit(0);  // an open() here would wait on the reader's lock
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(wait_bounded(child, std::chrono::milliseconds(3000)), 0);

    // A writer that bypasses every wrapper lets the reader's open() return.
    const int writer = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, fifo.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(writer, 0) << std::strerror(errno);
    reader.join();
    ::syscall(SYS_close, writer);
    EXPECT_TRUE(opened.load());
    EXPECT_LT(took, std::chrono::seconds(10)) << "fork() waited far beyond its bound";
    std::filesystem::remove(fifo);
}

// umockdev emulates a /dev node's descriptor only while it has recorded it
// (when open() returns; removed in close()); threads that open and close
// nodes at once must each keep theirs: an ioctl on every descriptor reaches
// the emulated device, none the plain file (ENOTTY).
TEST(OpenGuardTable, ConcurrentOpensAndClosesOfEmulatedNodesStayEmulated) {
    ASSERT_TRUE(in_emulated_environment()) << "run under umockdev-wrapper";
    Testbed bed;
    bed.add_controller({}, {1, 5});
    bed.add_controller({}, {1, 6});
    const char* const nodes[] = {"/dev/bus/usb/001/005", "/dev/bus/usb/001/006"};
    std::atomic<int> failed{0};
    std::atomic<int> not_emulated{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1500; ++i) {
                const int fd = ::open(nodes[t % 2], O_RDWR | O_CLOEXEC);
                if (fd < 0) {
                    ++failed;
                    continue;
                }
                unsigned caps = 0;
                if (::ioctl(fd, USBDEVFS_GET_CAPABILITIES, &caps) != 0) ++(errno == ENOTTY ? not_emulated : failed);
                ::close(fd);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(not_emulated.load(), 0) << "descriptors umockdev lost track of";
    EXPECT_EQ(failed.load(), 0) << "opens or ioctls that failed otherwise";
}

}  // namespace
}  // namespace tonvexa::emu
