// Path handling of the built-in facilities: the base directories that the
// page names ("appdata", "home", ...; in scope patterns "$APPDATA", "$HOME"),
// and the lexical path operations of the path facility. POSIX paths: "/" is
// the only separator.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tonvexa {

// The base directories, by name: the scope variable without "$" in lower
// case. "app..." directories are the user's directory of that kind followed
// by the application's identifier.
std::span<const std::string_view> base_directory_names();

// Resolves a base directory on this system (XDG directories, the user's
// home, the executable's directory). Fails on an unknown name, or when the
// system does not define that directory (no home, no runtime directory).
Result<std::string> base_directory(std::string_view name, std::string_view identifier);

// Replaces a leading "$VARIABLE" (up to the first "/") by its base directory.
// Texts without a leading "$" are returned as they are.
Result<std::string> expand_base_variable(std::string_view pattern, std::string_view identifier);

// Lexical forms; none touches the file system.
// "." and ".." resolved, repeated and trailing "/" removed; "" gives ".".
std::string normalize_path(std::string_view path);
// The parts joined with "/" and normalized; empty parts are skipped.
std::string join_paths(std::span<const std::string> parts);
bool is_absolute_path(std::string_view path);
// The directory part: "/a/b" -> "/a", "a" -> ".", "/" -> "/".
std::string dirname_of(std::string_view path);
// The last component, trailing "/" ignored; `ext` is removed when the name
// ends with it and is longer than it.
std::string basename_of(std::string_view path, std::string_view ext = {});
// The extension with its dot: "a/b.mva" -> ".mva"; "" for ".bashrc" or "a".
std::string extname_of(std::string_view path);
// The parts resolved from right to left until one is absolute, then against
// `cwd`, and normalized.
std::string resolve_paths(std::span<const std::string> parts, std::string_view cwd);

}  // namespace tonvexa
