#include "shell/facility_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <algorithm>
#include <deque>
#include <expected>
#include <memory>
#include <system_error>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "shell/facility_core.hpp"
#include "shell/facility_paths.hpp"
#include "shell/facility_scopes.hpp"
#include "shell/facility_support.hpp"

namespace tonvexa {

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

std::shared_ptr<const int> hold(int fd) {
    return std::shared_ptr<const int>(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
    });
}

// One component still to walk, and whether a link's target named it.
struct Step {
    std::string name;
    bool from_link;
};

void push_components(std::deque<Step>& steps, std::string_view path, bool from_link) {
    std::vector<Step> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        const std::size_t slash = std::min(path.find('/', i), path.size());
        if (slash > i) parts.push_back({std::string(path.substr(i, slash - i)), from_link});
        i = slash + 1;
    }
    steps.insert(steps.begin(), parts.begin(), parts.end());
}

// Where the walk ended: the directories from "/" down, with their names,
// and what lies below the last of them.
struct Walk {
    std::vector<std::shared_ptr<const int>> dirs;
    std::vector<std::string> names;
    std::vector<std::string> rest;
    int missing = 0;
    bool rest_named_by_link = false;
};

// Walks an absolute, normalized path as the kernel would, but one openat
// with O_NOFOLLOW at a time, so that each link is seen and the directory
// reached is held. Fails with the errno that ended it.
std::expected<Walk, int> walk_path(const std::string& path) {
    Walk w;
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return std::unexpected(errno);
    w.dirs.push_back(hold(root));
    std::deque<Step> steps;
    push_components(steps, path, false);
    int links = 0;
    auto end_missing = [&](Step first, int error) {
        w.missing = error;
        w.rest_named_by_link = first.from_link;
        w.rest.push_back(std::move(first.name));
        for (Step& s : steps) {
            w.rest_named_by_link = w.rest_named_by_link || s.from_link;
            w.rest.push_back(std::move(s.name));
        }
    };
    while (!steps.empty()) {
        Step step = std::move(steps.front());
        steps.pop_front();
        if (step.name == ".") continue;
        if (step.name == "..") {
            if (w.dirs.size() > 1) {
                w.dirs.pop_back();
                w.names.pop_back();
            }
            continue;
        }
        const int top = *w.dirs.back();
        const int fd = ::openat(top, step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT) return std::unexpected(errno);
            end_missing(std::move(step), ENOENT);
            return w;
        }
        auto held = hold(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::unexpected(errno);
        if (S_ISLNK(st.st_mode)) {
            if (++links > kFsMaxSymlinks) return std::unexpected(ELOOP);
            char target[4096];
            const ssize_t n = ::readlinkat(fd, "", target, sizeof target);
            if (n < 0) return std::unexpected(errno);
            if (n == 0) return std::unexpected(ENOENT);
            if (static_cast<std::size_t>(n) == sizeof target) return std::unexpected(ENAMETOOLONG);
            const std::string_view text(target, static_cast<std::size_t>(n));
            if (text.front() == '/') {
                w.dirs.resize(1);
                w.names.clear();
            }
            push_components(steps, text, true);
            continue;
        }
        if (steps.empty()) {
            w.rest.push_back(std::move(step.name));
            return w;
        }
        if (!S_ISDIR(st.st_mode)) {
            end_missing(std::move(step), ENOTDIR);
            return w;
        }
        w.dirs.push_back(std::move(held));
        w.names.push_back(std::move(step.name));
    }
    w.rest.push_back(".");  // the path ends at a directory reached through "/", "." or ".."
    return w;
}


// The object of a checked path, opened with `flags` without following a
// link; a missing object gives the error its walk met.
Result<std::unique_ptr<Fd>> open_object(const FsPath& path, int flags) {
    if (path.missing() != 0) return fail(errno_text(path.path(), path.missing()));
    auto fd = std::make_unique<Fd>(::openat(path.dir(), path.rest().front().c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (fd->get() < 0) return fail(errno_text(path.path(), errno));
    return fd;
}

// Opens a regular file for reading. Anything else (a directory, a FIFO, a
// device) is refused: reading a FIFO or a device could wait without end or
// never finish.
Result<std::unique_ptr<Fd>> open_regular(const FsPath& checked, std::uintmax_t* size = nullptr) {
    const std::string& path = checked.path();
    auto fd = open_object(checked, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return fd;
    struct stat st {};
    if (::fstat((*fd)->get(), &st) != 0) return fail(errno_text(path, errno));
    if (S_ISDIR(st.st_mode)) return fail(errno_text(path, EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(format("{}: not a regular file", path));
    // Reads of a regular file do not block; clear the flag all the same.
    ::fcntl((*fd)->get(), F_SETFL, ::fcntl((*fd)->get(), F_GETFL) & ~O_NONBLOCK);
    if (size != nullptr) *size = static_cast<std::uintmax_t>(st.st_size);
    return fd;
}

Result<std::string> read_whole(const FsPath& checked) {
    const std::string& path = checked.path();
    std::uintmax_t size = 0;
    auto fd = open_regular(checked, &size);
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

// Makes `name` in the directory `dir`; with `existing_ok`, a directory
// already there (not a link to one) is fine too.
Result<void> make_directory(int dir, const std::string& name, const std::string& path, mode_t mode,
                            bool existing_ok) {
    if (::mkdirat(dir, name.c_str(), mode) == 0) return {};
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && existing_ok && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
        return {};
    }
    return fail(errno_text(path, error));
}

}  // namespace

Result<FsPath> checked_fs_path(const FsScope& scope, std::string_view path,
                               const std::optional<std::string>& base_dir, std::string_view identifier) {
    if (path.empty()) return fail("the path is empty");
    if (path.find('\0') != std::string_view::npos) return fail("the path contains a NUL character");
    std::string full;
    if (base_dir) {
        if (is_absolute_path(path)) return fail(format("the path {} is absolute but a base directory is named", path));
        auto base = base_directory(*base_dir, identifier);
        if (!base) return std::unexpected(base.error());
        full = *base + "/" + std::string(path);
    } else {
        if (!is_absolute_path(path)) return fail(format("the path {} is relative and names no base directory", path));
        full = std::string(path);
    }
    full = normalize_path(full);
    if (scope.allows_nothing()) return fail(forbidden_path_text(full) + ": no path is granted to the page");
    if (!scope.allows(full)) return fail(forbidden_path_text(full));
    auto walk = walk_path(full);
    if (!walk) return fail(format("{}: {}", forbidden_path_text(full), std::generic_category().message(walk.error())));
    std::string real;
    for (const std::string& name : walk->names) real += "/" + name;
    for (const std::string& name : walk->rest) real += "/" + name;
    real = normalize_path(real.empty() ? "/" : real);
    if (!scope.allows(real)) return fail(forbidden_path_text(full));
    FsPath out;
    out.path_ = std::move(full);
    out.real_ = std::move(real);
    out.dir_ = walk->dirs.back();
    out.rest_ = std::move(walk->rest);
    out.missing_ = walk->missing;
    out.rest_named_by_link_ = walk->rest_named_by_link;
    return out;
}

Result<Json> fs_exists(const FsPath& path) {
    if (path.missing() != 0) return Json(false);
    struct stat st {};
    if (::fstatat(path.dir(), path.rest().front().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Json(true);
    if (errno == ENOENT || errno == ENOTDIR) return Json(false);
    return fail(errno_text(path.path(), errno));
}

Result<Json> fs_read_file(const FsPath& path) {
    auto bytes = read_whole(path);
    if (!bytes) return std::unexpected(bytes.error());
    Json out = Json::array();
    for (char c : *bytes) out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

Result<Json> fs_read_text_file(const FsPath& path) {
    auto bytes = read_whole(path);
    if (!bytes) return std::unexpected(bytes.error());
    return Json(utf8_lossy(*bytes));
}

Result<Json> fs_read_dir(const FsPath& checked) {
    const std::string& path = checked.path();
    auto fd = open_object(checked, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::unexpected(fd.error());
    // The entry as it is, and for a link also what it points to; an entry
    // that is no link is its own target, and is looked at once.
    struct Kinds {
        bool directory = false, file = false, link = false;
    };
    auto kinds_of = [&](const char* name) {
        Kinds k;
        struct stat st {};
        if (::fstatat((*fd)->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return k;
        k.link = S_ISLNK(st.st_mode);
        if (k.link && ::fstatat((*fd)->get(), name, &st, 0) != 0) return k;
        k.directory = S_ISDIR(st.st_mode);
        k.file = S_ISREG(st.st_mode);
        return k;
    };
    const int listed = ::dup((*fd)->get());
    if (listed < 0) return fail(errno_text(path, errno));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listed), ::closedir);
    if (!dir) {
        const int error = errno;
        ::close(listed);
        return fail(errno_text(path, error));
    }
    std::vector<Json> entries;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (e == nullptr) {
            if (errno != 0) return fail(errno_text(path, errno));
            break;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        Json entry = Json::object();
        entry["name"] = utf8_lossy(name);
        const Kinds kinds = kinds_of(e->d_name);
        entry["isDirectory"] = kinds.directory;
        entry["isFile"] = kinds.file;
        entry["isSymlink"] = kinds.link;
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(),
              [](const Json& a, const Json& b) { return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>(); });
    return Json(std::move(entries));
}

Result<Json> fs_mkdir(const FsPath& path, bool recursive, std::optional<std::uint32_t> mode) {
    const auto m = static_cast<mode_t>(mode.value_or(0777) & 07777);
    const std::vector<std::string>& rest = path.rest();
    if (path.missing() == 0) {
        // It is there already: fine for a recursive mkdir when a directory.
        if (!recursive) return fail(errno_text(path.path(), EEXIST));
        auto made = make_directory(path.dir(), rest.front(), path.path(), m, true);
        if (!made) return std::unexpected(made.error());
        return Json(nullptr);
    }
    // A dangling link stands where a directory would be made: mkdir does not
    // make its target.
    if (path.rest_named_by_link()) return fail(errno_text(path.path(), EEXIST));
    if (path.missing() != ENOENT || (!recursive && rest.size() > 1)) {
        return fail(errno_text(path.path(), path.missing()));
    }
    // Each missing directory from the top down, each made in the one before
    // it as that was opened.
    std::shared_ptr<const int> dir;
    int at = path.dir();
    for (std::size_t i = 0; i < rest.size(); ++i) {
        auto made = make_directory(at, rest[i], path.path(), m, recursive);
        if (!made) return std::unexpected(made.error());
        if (i + 1 == rest.size()) break;
        const int next = ::openat(at, rest[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return fail(errno_text(path.path(), errno));
        dir = hold(next);
        at = next;
    }
    return Json(nullptr);
}

Result<Json> fs_open_lines(ResourceTable& resources, const FsPath& path) {
    auto fd = open_regular(path);
    if (!fd) return std::unexpected(fd.error());
    auto rid = resources.add(std::make_shared<LineReader>(path.path(), std::move(*fd)));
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

// A call's path and options, and the scope that its path is checked
// against.
struct FsRequest {
    std::string path;
    FsOptions options;
    FsScope scope;
    std::string identifier;
};

// The checked path of a call and its options.
struct FsTarget {
    FsPath path;
    FsOptions options;
};

Result<FsRequest> fs_request(const Call& call) {
    auto path = decode_arg<std::string>(call, "path");
    if (!path) return fail(path.error());
    auto options = decode_arg<FsOptions>(call, "options");
    if (!options) return fail(options.error());
    std::string identifier = call.app->context().config.identifier;
    const CallScopes scopes = scopes_of_call(call);
    FsScope scope = FsScope::compile(scopes.allow, scopes.deny, identifier);
    return FsRequest{std::move(*path), std::move(*options), std::move(scope), std::move(identifier)};
}

// A command on one checked path. The check walks the path on the disk, so
// it runs with the command on the blocking pool: a slow disk does not hold
// the window's event loop.
FacilityCommand on_path(std::function<Result<Json>(const FsTarget&, App&)> op) {
    return [op = std::move(op)](Call& call) {
        auto request = fs_request(call);
        if (!request) return (void)call.reject(request.error());
        App* app = call.app;
        app->runtime().spawn_blocking([op, reply = call.reply, request = std::move(*request), app] {
            auto checked = checked_fs_path(request.scope, request.path, request.options.base_dir, request.identifier);
            if (!checked) return (void)reply.respond(std::unexpected(checked.error()));
            reply.respond(op(FsTarget{std::move(*checked), request.options}, *app));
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
