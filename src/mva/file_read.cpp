#include "mva/file_read.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.hpp"

namespace tonvexa {

std::string os_error_text(int error_number) {
    char buf[256];
    // GNU strerror_r: returns the text, which may or may not live in buf.
    const char* text = strerror_r(error_number, buf, sizeof buf);
    return format("{} (os error {})", text, error_number);
}

namespace {

std::string not_a_regular_file_text(const std::string& path) {
    return format("{}: not a regular file", path);
}

}  // namespace

Result<Bytes> read_whole_file(const std::string& path) {
    // The system would stop the name at the first NUL and open another file
    // than the one named.
    if (path.find('\0') != std::string::npos) return fail("file name contained an unexpected NUL byte");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(os_error_text(errno));

    // Opened without blocking (a FIFO would wait for a writer), then looked
    // at: the check is on the file that was opened, not on the name again.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(os_error_text(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
        return fail(not_a_regular_file_text(path));
    }
    // Read into a buffer one byte longer than the size, so reaching the end
    // needs no growth; a file that grows meanwhile grows the buffer.
    Bytes data;
    const std::size_t initial = static_cast<std::size_t>(st.st_size) + 1;
    data.resize(initial);
    std::size_t used = 0;
    for (;;) {
        if (used == data.size()) data.resize(data.size() * 2);
        const ssize_t got = ::read(fd, data.data() + used, data.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(os_error_text(err));
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    ::close(fd);
    data.resize(used);
    return data;
}

}  // namespace tonvexa
