// The file-system facility: the page's reads of files and directories and
// its creation of directories, each confined to the paths that the call's
// scopes allow. Paths come as absolute POSIX paths, or relative to a base
// directory named in the call's options ({"baseDir": "appdata"}).
#pragma once

#include <cstdint>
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

// Turns the page's path into the one to use: joined to the base directory
// when one is named, normalized, and checked against the scope both as
// written and with its symbolic links resolved (a link inside an allowed
// directory does not lead outside it). Errors: a relative path without base
// directory, an unknown base directory, a path the scope does not allow.
Result<std::string> checked_fs_path(const FsScope& scope, std::string_view path,
                                    const std::optional<std::string>& base_dir, std::string_view identifier);

// The largest file that read_file and read_text_file hand to the page.
inline constexpr std::uintmax_t kFsMaxReadBytes = 64u << 20;
// The longest line that the line reader hands to the page.
inline constexpr std::size_t kFsMaxLineBytes = 16u << 20;

// The operations, on a checked path.
Result<Json> fs_exists(const std::string& path);
Result<Json> fs_read_file(const std::string& path);       // the bytes, as numbers
Result<Json> fs_read_text_file(const std::string& path);  // the text
Result<Json> fs_read_dir(const std::string& path);        // [{name, isDirectory, isFile, isSymlink}]
Result<Json> fs_mkdir(const std::string& path, bool recursive, std::optional<std::uint32_t> mode);

// The line reader: opening gives a resource id; each "next" gives
// {"line": text, "done": false} and, after the last line, {"line": null,
// "done": true}, when the reader is closed.
Result<Json> fs_open_lines(ResourceTable& resources, const std::string& path);
Result<Json> fs_next_line(ResourceTable& resources, std::uint32_t rid);

}  // namespace tonvexa
