// Makes open() of chosen device nodes fail with a chosen errno, the way a
// node without access rights fails for a user without the udev rule. The
// testbed marks a node with a file in $UMOCKDEV_DIR/.tonvexa-deny; the
// open() family below (in the test binary, or preloaded into a command that
// tonvexa-emulate starts) looks for that mark before handing the call on to
// umockdev's own wrapper. Plain system calls only: this runs inside open().
//
// Safe across fork: a process that forks while one of its threads holds a
// lock (GLib spawning a helper, for one) gives the child a copy of that lock
// with nobody left to release it. The next definitions are looked up once
// when the library loads (a call that comes before that looks its own up
// with a plain atomic store instead of a guarded static). The one lock of
// this file (below: umockdev's descriptor table) is held only inside an
// open() or close() of this file. umockdev's preload library has two
// process-wide locks: one around every call that maps a path (open, stat,
// access, readlink, opendir, ... - from any thread, umockdev's own testbed
// thread included), one around the descriptor lookup of every read, write
// and ioctl. A child that opens, stats, reads or writes anything needs them
// free. So fork() first waits, a bounded time, until no thread is inside an
// open() or close() of this file, then takes both of umockdev's locks for
// the fork itself: the parent gives them back afterwards, the child starts
// with them free. Only a call that keeps one of them longer than the bound
// (an open() of a FIFO without a writer) can still leave it held in a child.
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
enum Entry { kOpen, kOpen64, kOpenat, kOpenat64, kOpen2, kOpen64_2, kClose, kEntries };
constexpr const char* kNames[kEntries] = {"open", "open64", "openat", "openat64", "__open_2", "__open64_2", "close"};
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
// How long a fork waits in all: a thread blocked in open() of a FIFO must not
// stop fork().
constexpr long kForkWaitNs = 2'000'000'000;

// umockdev's process-wide locks (exported by its preload library; null
// without it), and which of them the fork in progress holds.
constexpr const char* kUmockdevLocks[] = {"trap_path_lock", "ioctl_lock"};
constexpr int kLocks = sizeof(kUmockdevLocks) / sizeof(kUmockdevLocks[0]);
pthread_mutex_t* umockdev_lock[kLocks];
bool held_for_fork[kLocks];

// umockdev's preload library records each descriptor of a /dev node it
// emulates in a table when open() returns, and removes it in close(); the
// table has no lock of its own, so two threads that open or close at once
// can lose an entry, and a descriptor whose entry is lost is no longer
// emulated (its ioctls reach the real file: ENOTTY, which libusb reports as
// "Input/Output Error"). Those opens and every close take this lock. A
// caller that cannot have it within the bound goes on without it.
pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
constexpr long kTableWaitNs = 2'000'000'000;

bool lock_table() {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += kTableWaitNs / 1'000'000'000L;
    return pthread_mutex_timedlock(&table_lock, &until) == 0;
}

bool recorded_by_umockdev(const char* path) { return path != nullptr && std::strncmp(path, "/dev/", 5) == 0; }

void pause_briefly() {
    timespec t{0, 50'000};
    nanosleep(&t, nullptr);
}

timespec monotonic_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

long ns_since(const timespec& start) {
    const timespec now = monotonic_now();
    return (now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec);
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
    const timespec start = monotonic_now();
    forking.store(true, std::memory_order_release);
    while (inside.load(std::memory_order_acquire) != 0 && ns_since(start) < kForkWaitNs) pause_briefly();
    // umockdev never holds one of its locks while it takes the other, so
    // taking both here in any order cannot deadlock.
    for (int i = 0; i < kLocks; ++i) {
        held_for_fork[i] = false;
        if (umockdev_lock[i] == nullptr) continue;
        for (;;) {
            held_for_fork[i] = pthread_mutex_trylock(umockdev_lock[i]) == 0;
            if (held_for_fork[i] || ns_since(start) >= kForkWaitNs) break;
            pause_briefly();
        }
    }
}

void after_fork_parent() {
    for (int i = kLocks - 1; i >= 0; --i) {
        if (held_for_fork[i]) pthread_mutex_unlock(umockdev_lock[i]);
        held_for_fork[i] = false;
    }
    forking.store(false, std::memory_order_release);
}

void after_fork_child() {
    // The child's only thread is the copy of the one that took the locks.
    after_fork_parent();
    pthread_mutex_init(&table_lock, nullptr);  // no thread of the parent came along to hold it
    inside.store(0, std::memory_order_relaxed);  // the other threads did not come along
}

__attribute__((constructor)) void resolve_all() {
    for (int e = 0; e < kEntries; ++e) resolve(static_cast<Entry>(e));
    for (int i = 0; i < kLocks; ++i) {
        umockdev_lock[i] = static_cast<pthread_mutex_t*>(dlsym(RTLD_DEFAULT, kUmockdevLocks[i]));
    }
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
}

// Calls a next definition as a fork expects (counted inside, see enter()),
// with the table lock held around it when `table` says so; errno as the call
// left it.
template <class Call>
int pass_on(bool table, Call call) {
    enter();
    const bool locked = table && lock_table();
    const int result = call();
    const int saved = errno;
    if (locked) pthread_mutex_unlock(&table_lock);
    leave();
    errno = saved;
    return result;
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
    return pass_on(recorded_by_umockdev(path), [&] { return real(args...); });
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

// Any descriptor may be one that umockdev emulates: every close takes the
// table lock.
int close(int fd) {
    const auto real = reinterpret_cast<int (*)(int)>(resolve(kClose));
    if (real == nullptr) return static_cast<int>(syscall(SYS_close, fd));
    return pass_on(true, [&] { return real(fd); });
}

}  // extern "C"
