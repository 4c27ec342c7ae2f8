// Makes open() of chosen device nodes fail with a chosen errno, the way a
// node without access rights fails for a user without the udev rule. The
// testbed marks a node with a file in $UMOCKDEV_DIR/.tonvexa-deny; the
// open() family below (in the test binary, or preloaded into a command that
// tonvexa-emulate starts) looks for that mark before handing the call on to
// umockdev's own wrapper. Plain system calls only: this runs inside open().
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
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

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

mode_t mode_of(int flags, va_list ap) {
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return static_cast<mode_t>(va_arg(ap, int));
    return 0;
}

// One wrapper: refuses a marked node, else calls the next definition of
// `name` (umockdev's wrapper, or the C library) with the same arguments.
template <class Real, class... Args>
int guarded(const char* name, const char* path, Args... args) {
    if (int e = denied_errno(path)) {
        errno = e;
        return -1;
    }
    static Real real = next<Real>(name);
    return real(args...);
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
    return guarded<int (*)(const char*, int, ...)>("open", path, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    TONVEXA_OPEN_MODE(flags);
    return guarded<int (*)(const char*, int, ...)>("open64", path, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    TONVEXA_OPEN_MODE(flags);
    return guarded<int (*)(int, const char*, int, ...)>("openat", path, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    TONVEXA_OPEN_MODE(flags);
    return guarded<int (*)(int, const char*, int, ...)>("openat64", path, dirfd, path, flags, mode);
}

// What the fortified open() of _FORTIFY_SOURCE builds calls (libusb does).
int __open_2(const char* path, int flags) {
    return guarded<int (*)(const char*, int)>("__open_2", path, path, flags);
}

int __open64_2(const char* path, int flags) {
    return guarded<int (*)(const char*, int)>("__open64_2", path, path, flags);
}

}  // extern "C"
