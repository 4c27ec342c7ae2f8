#include "lib_desktop/file_commands.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "mva/file_read.hpp"

namespace tonvexa {

std::filesystem::path temp_mva_path() {
    // TMPDIR as it stands, checked by the write itself: a TMPDIR that does
    // not exist is an error to report, not a reason to write elsewhere.
    const char* env = std::getenv("TMPDIR");
    const std::filesystem::path dir = (env != nullptr && env[0] != '\0') ? env : "/tmp";
    return dir / "cloud_firmware.mva";
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

Result<void> replace_file(const std::filesystem::path& path, ByteView data) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = path;
        tmp += format(".{}-{}-{:08x}.part", ::getpid(), counter.fetch_add(1), rd());
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return fail(os_error_text(errno));
    }
    if (fd < 0) return fail(os_error_text(EEXIST));

    // errno is read as the argument, before close or unlink can change it.
    const auto drop = [&](int err) {
        ::unlink(tmp.c_str());
        return fail(os_error_text(err));
    };
    const auto give_up = [&](int err) {
        ::close(fd);
        return drop(err);
    };
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return give_up(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return give_up(errno);
    if (::close(fd) != 0) return drop(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return drop(errno);
    return {};
}

Result<std::string> save_temp_mva(ByteView data) {
    const auto path = temp_mva_path();
    if (auto written = replace_file(path, data); !written) return fail(written.error());
    return path_text(path);
}

Result<std::string> download_mva_url(std::string_view url, const DownloadLimits& limits, std::stop_token stop) {
    auto body = fetch_firmware(url, limits, std::move(stop));
    if (!body) return fail(body.error());
    return save_temp_mva(*body);
}

}  // namespace tonvexa
