#include "shell/facility_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "shell/facility_core.hpp"
#include "shell/facility_paths.hpp"
#include "shell/facility_scopes.hpp"
#include "shell/facility_support.hpp"

namespace tonvexa {

namespace fs = std::filesystem;

bool scope_pattern_match(std::string_view pattern, std::string_view path) {
    enum class Token : char { Literal, One, Star, GlobStar };
    struct Item {
        Token kind;
        char c;
    };
    std::vector<Item> tokens;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
            tokens.push_back({Token::GlobStar, 0});
            while (i + 1 < pattern.size() && pattern[i + 1] == '*') ++i;
        } else if (pattern[i] == '*') {
            tokens.push_back({Token::Star, 0});
        } else if (pattern[i] == '?') {
            tokens.push_back({Token::One, 0});
        } else {
            tokens.push_back({Token::Literal, pattern[i]});
        }
    }
    // next[j]: tokens[t + 1..] match path[j..]; cur[j]: tokens[t..] do. Rows
    // are filled from the ends, so the cost is bounded by the product of the
    // lengths whatever the pattern.
    const std::size_t m = path.size();
    std::vector<char> next(m + 1, 0), cur(m + 1, 0);
    next[m] = 1;
    for (std::size_t t = tokens.size(); t-- > 0;) {
        const Item item = tokens[t];
        for (std::size_t j = m + 1; j-- > 0;) {
            const bool more = j < m;
            switch (item.kind) {
            case Token::Literal: cur[j] = more && path[j] == item.c && next[j + 1]; break;
            case Token::One: cur[j] = more && path[j] != '/' && next[j + 1]; break;
            case Token::Star: cur[j] = next[j] || (more && path[j] != '/' && cur[j + 1]); break;
            case Token::GlobStar: cur[j] = next[j] || (more && cur[j + 1]); break;
            }
        }
        std::swap(cur, next);
    }
    return next[0] != 0;
}

std::string forbidden_path_text(std::string_view path) { return format("forbidden path: {}", path); }

FsScope FsScope::compile(const std::vector<Json>& allow, const std::vector<Json>& deny, std::string_view identifier) {
    auto patterns = [&](const std::vector<Json>& entries) {
        std::vector<std::string> out;
        for (const Json& entry : entries) {
            const Json* text = &entry;
            if (entry.is_object()) {
                auto it = entry.find("path");
                if (it == entry.end()) continue;
                text = &*it;
            }
            if (!text->is_string()) continue;
            auto expanded = expand_base_variable(text->get_ref<const std::string&>(), identifier);
            if (!expanded) continue;  // no such directory here: nothing lies in it
            out.push_back(normalize_path(*expanded));
        }
        return out;
    };
    FsScope scope;
    scope.allow_ = patterns(allow);
    scope.deny_ = patterns(deny);
    return scope;
}

bool FsScope::allows(std::string_view path) const {
    auto any = [&](const std::vector<std::string>& patterns) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& p) { return scope_pattern_match(p, path); });
    };
    return !any(deny_) && any(allow_);
}

Result<std::string> checked_fs_path(const FsScope& scope, std::string_view path,
                                    const std::optional<std::string>& base_dir, std::string_view identifier) {
    if (path.empty()) return fail("the path is empty");
    if (path.find('\0') != std::string_view::npos) return fail("the path contains a NUL character");
    std::string full;
    if (base_dir) {
        if (is_absolute_path(path)) return fail(format("the path {} is absolute but a base directory is named", path));
        auto base = base_directory(*base_dir, identifier);
        if (!base) return base;
        full = *base + "/" + std::string(path);
    } else {
        if (!is_absolute_path(path)) return fail(format("the path {} is relative and names no base directory", path));
        full = std::string(path);
    }
    full = normalize_path(full);
    if (scope.allows_nothing()) return fail(forbidden_path_text(full) + ": no path is granted to the page");
    if (!scope.allows(full)) return fail(forbidden_path_text(full));
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(full, ec);
    if (!ec && real.string() != full && !scope.allows(real.string())) return fail(forbidden_path_text(full));
    return full;
}

namespace {

std::string errno_text(std::string_view path, int error) {
    return format("{}: {}", path, std::generic_category().message(error));
}

// An open file descriptor, closed on destruction.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens a regular file for reading. Anything else (a directory, a FIFO, a
// device) is refused: reading a FIFO or a device could wait without end or
// never finish.
Result<std::unique_ptr<Fd>> open_regular(const std::string& path, std::uintmax_t* size = nullptr) {
    auto fd = std::make_unique<Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd->get() < 0) return fail(errno_text(path, errno));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(errno_text(path, errno));
    if (S_ISDIR(st.st_mode)) return fail(errno_text(path, EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(format("{}: not a regular file", path));
    // Reads of a regular file do not block; clear the flag all the same.
    ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
    if (size != nullptr) *size = static_cast<std::uintmax_t>(st.st_size);
    return fd;
}

Result<std::string> read_whole(const std::string& path) {
    std::uintmax_t size = 0;
    auto fd = open_regular(path, &size);
    if (!fd) return std::unexpected(fd.error());
    auto too_large = [&] {
        return fail(format("{}: the file is larger than {} bytes, too large to hand to the page", path,
                           kFsMaxReadBytes));
    };
    if (size > kFsMaxReadBytes) return too_large();
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read((*fd)->get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(path, errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // The file may grow while it is read.
        if (out.size() > kFsMaxReadBytes) return too_large();
    }
    return out;
}

class LineReader : public Resource {
public:
    LineReader(std::string path, std::unique_ptr<Fd> fd) : path_(std::move(path)), fd_(std::move(fd)) {}

    // The next line without its "\n" (and a "\r" before it), or none at the
    // end. A last line without "\n" is a line too.
    Result<std::optional<std::string>> next() {
        std::lock_guard guard(lock_);
        std::string line;
        for (;;) {
            if (pos_ == end_) {
                if (eof_) {
                    if (line.empty()) return std::optional<std::string>();
                    return std::optional<std::string>(finish(std::move(line)));
                }
                const ssize_t n = ::read(fd_->get(), buf_, sizeof buf_);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return fail(errno_text(path_, errno));
                }
                pos_ = 0;
                end_ = static_cast<std::size_t>(n);
                eof_ = n == 0;
                continue;
            }
            const char* start = buf_ + pos_;
            const auto* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
            const std::size_t take = nl != nullptr ? static_cast<std::size_t>(nl - start) : end_ - pos_;
            line.append(start, take);
            pos_ += take;
            if (line.size() > kFsMaxLineBytes) {
                return fail(format("{}: a line is longer than {} bytes", path_, kFsMaxLineBytes));
            }
            if (nl != nullptr) {
                ++pos_;
                return std::optional<std::string>(finish(std::move(line)));
            }
        }
    }

private:
    static std::string finish(std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return utf8_lossy(line);
    }

    std::mutex lock_;
    std::string path_;
    std::unique_ptr<Fd> fd_;
    char buf_[65536];
    std::size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
};

Result<void> make_directory(const std::string& path, mode_t mode, bool existing_ok) {
    if (::mkdir(path.c_str(), mode) == 0) return {};
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && existing_ok && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(errno_text(path, error));
}

}  // namespace

Result<Json> fs_exists(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return Json(true);
    if (errno == ENOENT || errno == ENOTDIR) return Json(false);
    return fail(errno_text(path, errno));
}

Result<Json> fs_read_file(const std::string& path) {
    auto bytes = read_whole(path);
    if (!bytes) return std::unexpected(bytes.error());
    Json out = Json::array();
    for (char c : *bytes) out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

Result<Json> fs_read_text_file(const std::string& path) {
    auto bytes = read_whole(path);
    if (!bytes) return std::unexpected(bytes.error());
    return Json(utf8_lossy(*bytes));
}

Result<Json> fs_read_dir(const std::string& path) {
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return fail(errno_text(path, ec.value()));
    std::vector<Json> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(errno_text(path, ec.value()));
        std::error_code ignored;
        const bool is_link = it->is_symlink(ignored);
        Json entry = Json::object();
        entry["name"] = utf8_lossy(it->path().filename().string());
        entry["isDirectory"] = it->is_directory(ignored);
        entry["isFile"] = it->is_regular_file(ignored);
        entry["isSymlink"] = is_link;
        entries.push_back(std::move(entry));
    }
    if (ec) return fail(errno_text(path, ec.value()));
    std::sort(entries.begin(), entries.end(),
              [](const Json& a, const Json& b) { return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>(); });
    return Json(std::move(entries));
}

Result<Json> fs_mkdir(const std::string& path, bool recursive, std::optional<std::uint32_t> mode) {
    const auto m = static_cast<mode_t>(mode.value_or(0777) & 07777);
    if (!recursive) {
        auto made = make_directory(path, m, false);
        if (!made) return std::unexpected(made.error());
        return Json(nullptr);
    }
    // Each missing directory from the top down; the ones that exist stay.
    std::string prefix;
    for (const auto& part : fs::path(path)) {
        if (part == "/") {
            prefix = "/";
            continue;
        }
        if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
        prefix += part.string();
        auto made = make_directory(prefix, m, true);
        if (!made) return std::unexpected(made.error());
    }
    return Json(nullptr);
}

Result<Json> fs_open_lines(ResourceTable& resources, const std::string& path) {
    auto fd = open_regular(path);
    if (!fd) return std::unexpected(fd.error());
    auto rid = resources.add(std::make_shared<LineReader>(path, std::move(*fd)));
    if (!rid) return std::unexpected(rid.error());
    return Json(*rid);
}

Result<Json> fs_next_line(ResourceTable& resources, std::uint32_t rid) {
    auto reader = resources.get<LineReader>(rid);
    if (!reader) return std::unexpected(reader.error());
    auto line = (*reader)->next();
    if (!line) return std::unexpected(line.error());
    Json out = Json::object();
    if (*line) {
        out["line"] = std::move(**line);
        out["done"] = false;
    } else {
        out["line"] = nullptr;
        out["done"] = true;
        (void)resources.close(rid);
    }
    return out;
}

namespace {

struct FsOptions {
    std::optional<std::string> base_dir;
    bool recursive = false;
    std::optional<std::uint32_t> mode;
};

}  // namespace

template <>
struct ArgTraits<FsOptions> {
    static constexpr bool optional = true;
    static Result<FsOptions> from_json(const Json& v) {
        FsOptions o;
        if (v.is_null()) return o;
        if (!v.is_object()) return fail(invalid_type_text(v, "file-system options"));
        auto base = option_member<std::optional<std::string>>(v, "baseDir", std::nullopt);
        if (!base) return fail(base.error());
        auto recursive = option_member<bool>(v, "recursive", false);
        if (!recursive) return fail(recursive.error());
        auto mode = option_member<std::optional<std::uint32_t>>(v, "mode", std::nullopt);
        if (!mode) return fail(mode.error());
        o.base_dir = std::move(*base);
        o.recursive = *recursive;
        o.mode = *mode;
        return o;
    }
};

namespace {

// The checked path of a call and its options, or the answer's error text.
struct FsTarget {
    std::string path;
    FsOptions options;
};

Result<FsTarget> fs_target(const Call& call) {
    auto path = decode_arg<std::string>(call, "path");
    if (!path) return fail(path.error());
    auto options = decode_arg<FsOptions>(call, "options");
    if (!options) return fail(options.error());
    const std::string& identifier = call.app->context().config.identifier;
    const CallScopes scopes = scopes_of_call(call);
    const FsScope scope = FsScope::compile(scopes.allow, scopes.deny, identifier);
    auto checked = checked_fs_path(scope, *path, options->base_dir, identifier);
    if (!checked) return fail(checked.error());
    return FsTarget{std::move(*checked), std::move(*options)};
}

// A command on one checked path, run on the blocking pool so that a slow
// disk does not hold the window's event loop.
FacilityCommand on_path(std::function<Result<Json>(const FsTarget&, App&)> op) {
    return [op = std::move(op)](Call& call) {
        auto target = fs_target(call);
        if (!target) return (void)call.reject(target.error());
        App* app = call.app;
        app->runtime().spawn_blocking([op, reply = call.reply, target = std::move(*target), app] {
            reply.respond(op(target, *app));
        });
    };
}

}  // namespace

Facility fs_facility() {
    FacilityCommands c;
    c["exists"] = on_path([](const FsTarget& t, App&) { return fs_exists(t.path); });
    c["read_file"] = on_path([](const FsTarget& t, App&) { return fs_read_file(t.path); });
    c["read_text_file"] = on_path([](const FsTarget& t, App&) { return fs_read_text_file(t.path); });
    c["read_dir"] = on_path([](const FsTarget& t, App&) { return fs_read_dir(t.path); });
    c["mkdir"] = on_path([](const FsTarget& t, App&) { return fs_mkdir(t.path, t.options.recursive, t.options.mode); });
    c["read_text_file_lines"] = on_path([](const FsTarget& t, App& app) {
        return fs_open_lines(*facility_state<ResourceTable>(app), t.path);
    });
    c["read_text_file_lines_next"] = [](Call& call) {
        auto rid = decode_arg<std::uint32_t>(call, "rid");
        if (!rid) return (void)call.reject(rid.error());
        auto resources = facility_state<ResourceTable>(*call.app);
        call.app->runtime().spawn_blocking([resources, reply = call.reply, rid = *rid] {
            reply.respond(fs_next_line(*resources, rid));
        });
    };
    return make_facility("fs", std::move(c));
}

}  // namespace tonvexa
