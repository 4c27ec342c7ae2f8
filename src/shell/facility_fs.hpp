// The file-system facility: the page's reads of files and directories and
// its creation of directories, each confined to the paths that the call's
// scopes allow. Paths come as absolute POSIX paths, or relative to a base
// directory named in the call's options ({"baseDir": "appdata"}).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "shell/facility_resources.hpp"

namespace tonvexa {

// Path patterns: "*" and "?" stay within one path component, "**" spans any
// number of them; every other character matches itself.
bool scope_pattern_match(std::string_view pattern, std::string_view path);

// The allowed and denied path patterns of one call, base-directory variables
// ("$APPDATA/**") resolved. A path is allowed when an allow pattern matches
// it and no deny pattern does; with no allow pattern nothing is allowed.
class FsScope {
public:
    // Entries are {"path": pattern} objects or bare pattern texts; others,
    // and patterns whose base directory this system does not define, match
    // nothing.
    static FsScope compile(const std::vector<Json>& allow, const std::vector<Json>& deny,
                           std::string_view identifier);

    bool allows(std::string_view path) const;
    bool allows_nothing() const { return allow_.empty(); }

private:
    std::vector<std::string> allow_;
    std::vector<std::string> deny_;
};

// The text a refused path is answered with.
std::string forbidden_path_text(std::string_view path);

// A path that the scope was checked against, resolved on the file system
// one component at a time: every directory on the way opened relative to
// the one before without following a symbolic link, every symbolic link
// read and followed (at most kFsMaxSymlinks of them). The operations then
// work relative to the directory held open, on a name that was not a link
// when it was looked at, and never follow one at the last component: they
// reach the object whose resolved path was checked, and nothing is resolved
// a second time.
class FsPath {
public:
    // The path as the page gave it, normalized: error texts name it.
    const std::string& path() const { return path_; }
    // Where it leads, every symbolic link followed; a part that does not
    // exist is appended as written.
    const std::string& real() const { return real_; }
    // The deepest directory on the way, held open (O_PATH).
    int dir() const { return *dir_; }
    // Below dir(): the object's name ("." for dir() itself) when it exists;
    // otherwise the first component that does not exist (or is not a
    // directory) and those after it.
    const std::vector<std::string>& rest() const { return rest_; }
    // 0 when the object exists; ENOENT when rest().front() does not exist;
    // ENOTDIR when it is not a directory and more components follow.
    int missing() const { return missing_; }
    // Whether a component of rest() was named by a symbolic link's target
    // rather than by the page's path (a dangling link): nothing is created
    // through it.
    bool rest_named_by_link() const { return rest_named_by_link_; }

private:
    friend Result<FsPath> checked_fs_path(const FsScope&, std::string_view, const std::optional<std::string>&,
                                          std::string_view);
    std::string path_;
    std::string real_;
    std::shared_ptr<const int> dir_;
    std::vector<std::string> rest_;
    int missing_ = 0;
    bool rest_named_by_link_ = false;
};

// The symbolic links one path may lead through, as the kernel allows.
inline constexpr int kFsMaxSymlinks = 40;

// The page's path, joined to the base directory when one is named,
// normalized, resolved, and checked against the scope both as written and
// resolved (a link inside an allowed directory does not lead outside it).
// What cannot be resolved (a loop of links, a directory that cannot be
// searched) is refused too, since it cannot be shown to lie inside the
// scope. Errors: a relative path without base directory, an unknown base
// directory, a path the scope does not allow or whose resolution fails.
Result<FsPath> checked_fs_path(const FsScope& scope, std::string_view path,
                               const std::optional<std::string>& base_dir, std::string_view identifier);

// The largest file that read_file and read_text_file hand to the page.
inline constexpr std::uintmax_t kFsMaxReadBytes = 64u << 20;
// The longest line that the line reader hands to the page.
inline constexpr std::size_t kFsMaxLineBytes = 16u << 20;

// The operations, on a checked path.
Result<Json> fs_exists(const FsPath& path);
Result<Json> fs_read_file(const FsPath& path);       // the bytes, as numbers
Result<Json> fs_read_text_file(const FsPath& path);  // the text
Result<Json> fs_read_dir(const FsPath& path);        // [{name, isDirectory, isFile, isSymlink}]
Result<Json> fs_mkdir(const FsPath& path, bool recursive, std::optional<std::uint32_t> mode);

// The line reader: opening gives a resource id; each "next" gives
// {"line": text, "done": false} and, after the last line, {"line": null,
// "done": true}, when the reader is closed.
Result<Json> fs_open_lines(ResourceTable& resources, const FsPath& path);
Result<Json> fs_next_line(ResourceTable& resources, std::uint32_t rid);

}  // namespace tonvexa
