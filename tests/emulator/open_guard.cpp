// Makes open() of chosen device nodes fail with a chosen errno, the way a
// node without access rights fails for a user without the udev rule. The
// testbed marks a node with a file in $UMOCKDEV_DIR/.tonvexa-deny; the
// open() family below (in the test binary, or preloaded into a command that
// tonvexa-emulate starts) looks for that mark before handing the call on to
// umockdev's own wrapper. Plain system calls only: this runs inside open().
//
// Safe across fork: a process that forks while one of its threads is inside
// open() (GLib spawning a helper, for one) gives the child a copy of every
// lock that thread held, with nobody left to release it. This file holds no
// lock of its own (the next definitions are looked up once when the library
// loads, and a call that comes before that looks its own up with a plain
// atomic store instead of a guarded static), and the wrapper that it calls
// (umockdev's, which locks while it maps the path) is never left mid-call in
// a child: fork() first waits, a bounded time, until no thread is inside it.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr const char* kDenyDir = "/.tonvexa-deny/";

// The errno that open() of `path` must fail with, or 0.
int denied_errno(const char* path) {
    if (path == nullptr || std::strncmp(path, "/dev/", 5) != 0) return 0;
    const char* root = std::getenv("UMOCKDEV_DIR");
    if (root == nullptr) return 0;
    char mark[4096];
    std::size_t n = 0;
    auto append = [&](const char* s) {
        while (*s != '\0' && n + 1 < sizeof(mark)) mark[n++] = *s++;
    };
    append(root);
    append(kDenyDir);
    for (const char* p = path + 5; *p != '\0' && n + 1 < sizeof(mark); ++p) mark[n++] = *p == '/' ? '_' : *p;
    mark[n] = '\0';
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, mark, O_RDONLY | O_CLOEXEC));
    if (fd < 0) return 0;
    char text[16] = {};
    const long got = syscall(SYS_read, fd, text, sizeof(text) - 1);
    syscall(SYS_close, fd);
    const int value = got > 0 ? std::atoi(text) : 0;
    return value > 0 ? value : EACCES;
}

// The entry points this file wraps, and the next definition of each.
enum Entry { kOpen, kOpen64, kOpenat, kOpenat64, kOpen2, kOpen64_2, kEntries };
constexpr const char* kNames[kEntries] = {"open", "open64", "openat", "openat64", "__open_2", "__open64_2"};
std::atomic<void*> next_definition[kEntries];

void* resolve(Entry e) {
    void* f = next_definition[e].load(std::memory_order_acquire);
    if (f == nullptr) {
        f = dlsym(RTLD_NEXT, kNames[e]);
        next_definition[e].store(f, std::memory_order_release);
    }
    return f;
}

// Threads inside a next definition, and whether a fork waits for them to
// leave (new callers hold back until the fork is done).
std::atomic<int> inside{0};
std::atomic<bool> forking{false};
constexpr long kForkWaitNs = 2'000'000'000;  // a thread blocked in open() of a FIFO must not stop fork()

void pause_briefly() {
    timespec t{0, 50'000};
    nanosleep(&t, nullptr);
}

void enter() {
    for (;;) {
        while (forking.load(std::memory_order_acquire)) pause_briefly();
        inside.fetch_add(1, std::memory_order_acq_rel);
        if (!forking.load(std::memory_order_acquire)) return;
        inside.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void leave() { inside.fetch_sub(1, std::memory_order_acq_rel); }

void before_fork() {
    forking.store(true, std::memory_order_release);
    for (long waited = 0; inside.load(std::memory_order_acquire) != 0 && waited < kForkWaitNs; waited += 50'000) {
        pause_briefly();
    }
}

void after_fork_parent() { forking.store(false, std::memory_order_release); }

void after_fork_child() {
    inside.store(0, std::memory_order_relaxed);  // the other threads did not come along
    forking.store(false, std::memory_order_release);
}

__attribute__((constructor)) void resolve_all() {
    for (int e = 0; e < kEntries; ++e) resolve(static_cast<Entry>(e));
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
}

mode_t mode_of(int flags, va_list ap) {
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return static_cast<mode_t>(va_arg(ap, int));
    return 0;
}

// One wrapper: refuses a marked node, else calls the next definition of
// `name` (umockdev's wrapper, or the C library) with the same arguments.
template <class Real, class... Args>
int guarded(Entry entry, const char* path, Args... args) {
    if (int e = denied_errno(path)) {
        errno = e;
        return -1;
    }
    const auto real = reinterpret_cast<Real>(resolve(entry));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    enter();
    const int fd = real(args...);
    const int saved = errno;
    leave();
    errno = saved;
    return fd;
}

}  // namespace

#define TONVEXA_OPEN_MODE(flags)          \
    va_list ap;                           \
    va_start(ap, flags);                  \
    const mode_t mode = mode_of(flags, ap); \
    va_end(ap)

extern "C" {

int open(const char* path, int flags, ...) {
    TONVEXA_OPEN_MODE(flags);
    return guarded<int (*)(const char*, int, ...)>(kOpen, path, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    TONVEXA_OPEN_MODE(flags);
    return guarded<int (*)(const char*, int, ...)>(kOpen64, path, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    TONVEXA_OPEN_MODE(flags);
    return guarded<int (*)(int, const char*, int, ...)>(kOpenat, path, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    TONVEXA_OPEN_MODE(flags);
    return guarded<int (*)(int, const char*, int, ...)>(kOpenat64, path, dirfd, path, flags, mode);
}

// What the fortified open() of _FORTIFY_SOURCE builds calls (libusb does).
int __open_2(const char* path, int flags) {
    return guarded<int (*)(const char*, int)>(kOpen2, path, path, flags);
}

int __open64_2(const char* path, int flags) {
    return guarded<int (*)(const char*, int)>(kOpen64_2, path, path, flags);
}

}  // extern "C"
