#include "shell/facility_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <utility>

#include "common/text.hpp"

namespace tonvexa {
namespace {

constexpr std::array<std::string_view, 24> kBaseNames = {
    "appcache", "appconfig", "appdata", "applocaldata", "applog", "audio",
    "cache", "config", "data", "desktop", "document", "download",
    "exe", "font", "home", "localdata", "log", "picture",
    "public", "resource", "runtime", "temp", "template", "video",
};

// An environment variable that holds an absolute path; XDG says relative
// values are to be ignored.
std::optional<std::string> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::string(value);
}

Result<std::string> home_directory() {
    if (auto home = absolute_env("HOME")) return *home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
        return std::string(pw->pw_dir);
    }
    return fail("the home directory is not known");
}

Result<std::string> xdg_directory(const char* variable, std::string_view below_home) {
    if (auto value = absolute_env(variable)) return *value;
    auto home = home_directory();
    if (!home) return home;
    return *home + "/" + std::string(below_home);
}

Result<std::string> executable_directory() {
    std::array<char, 4096> buf{};
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return fail("the executable's directory is not known");
    return dirname_of(std::string_view(buf.data(), static_cast<std::size_t>(n)));
}

// A directory of the user's "user-dirs.dirs" file (XDG_MUSIC_DIR="$HOME/Music").
Result<std::string> user_directory(std::string_view key, std::string_view name) {
    auto home = home_directory();
    if (!home) return home;
    auto config = xdg_directory("XDG_CONFIG_HOME", ".config");
    if (!config) return config;
    std::ifstream file(*config + "/user-dirs.dirs");
    std::string line;
    const std::string prefix = "XDG_" + std::string(key) + "_DIR=";
    while (std::getline(file, line)) {
        if (!line.starts_with(prefix)) continue;
        std::string_view value(line);
        value.remove_prefix(prefix.size());
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        if (value.starts_with("$HOME")) return normalize_path(*home + "/" + std::string(value.substr(5)));
        if (value.starts_with("/")) return normalize_path(value);
    }
    if (key == "DESKTOP") return *home + "/Desktop";
    return fail(format("the {} directory is not set on this system", name));
}

Result<std::string> below(Result<std::string> base, std::string_view name) {
    if (!base) return base;
    return *base + "/" + std::string(name);
}

}  // namespace

std::span<const std::string_view> base_directory_names() { return kBaseNames; }

Result<std::string> base_directory(std::string_view name, std::string_view identifier) {
    // The application's directories: the user's directory of that kind and
    // the identifier below it.
    constexpr std::pair<std::string_view, std::string_view> app_dirs[] = {
        {"appcache", "cache"}, {"appconfig", "config"}, {"appdata", "data"},
        {"applocaldata", "localdata"}, {"applog", "log"},
    };
    for (const auto& [app_name, kind] : app_dirs) {
        if (name != app_name) continue;
        if (identifier.empty()) return fail("the application has no identifier");
        return below(base_directory(kind, identifier), identifier);
    }
    if (name == "home") return home_directory();
    if (name == "cache") return xdg_directory("XDG_CACHE_HOME", ".cache");
    if (name == "config") return xdg_directory("XDG_CONFIG_HOME", ".config");
    if (name == "data" || name == "localdata") return xdg_directory("XDG_DATA_HOME", ".local/share");
    if (name == "log") return xdg_directory("XDG_STATE_HOME", ".local/state");
    if (name == "font") return below(xdg_directory("XDG_DATA_HOME", ".local/share"), "fonts");
    if (name == "temp") return absolute_env("TMPDIR").value_or("/tmp");
    if (name == "runtime") {
        if (auto dir = absolute_env("XDG_RUNTIME_DIR")) return *dir;
        return fail("the runtime directory is not known");
    }
    if (name == "exe" || name == "resource") return executable_directory();
    struct UserDir {
        std::string_view name, key;
    };
    constexpr UserDir user_dirs[] = {
        {"audio", "MUSIC"},        {"desktop", "DESKTOP"}, {"document", "DOCUMENTS"}, {"download", "DOWNLOAD"},
        {"picture", "PICTURES"},   {"public", "PUBLICSHARE"}, {"template", "TEMPLATES"}, {"video", "VIDEOS"},
    };
    for (const UserDir& d : user_dirs) {
        if (d.name == name) return user_directory(d.key, d.name);
    }
    return fail(format("unknown base directory {}", name));
}

Result<std::string> expand_base_variable(std::string_view pattern, std::string_view identifier) {
    if (!pattern.starts_with('$')) return std::string(pattern);
    const std::size_t slash = pattern.find('/');
    const std::string_view variable = pattern.substr(1, slash == std::string_view::npos ? pattern.npos : slash - 1);
    std::string name;
    for (char c : variable) name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    auto base = base_directory(name, identifier);
    if (!base) return base;
    if (slash == std::string_view::npos) return *base;
    return *base + std::string(pattern.substr(slash));
}

std::string normalize_path(std::string_view path) {
    const bool absolute = is_absolute_path(path);
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        const std::string_view part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);  // above the start of a relative path
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out.push_back('/');
        out.append(parts[k]);
    }
    if (out.empty()) out = ".";
    return out;
}

std::string join_paths(std::span<const std::string> parts) {
    std::string joined;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) joined.push_back('/');
        joined.append(part);
    }
    return normalize_path(joined);
}

bool is_absolute_path(std::string_view path) { return path.starts_with('/'); }

namespace {

std::string_view without_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

}  // namespace

std::string dirname_of(std::string_view path) {
    path = without_trailing_slashes(path);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(without_trailing_slashes(path.substr(0, slash)));
}

std::string basename_of(std::string_view path, std::string_view ext) {
    path = without_trailing_slashes(path);
    if (path == "/") return {};
    const std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) name.remove_suffix(ext.size());
    return std::string(name);
}

std::string extname_of(std::string_view path) {
    const std::string name = basename_of(path);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot);
}

std::string resolve_paths(std::span<const std::string> parts, std::string_view cwd) {
    std::string resolved;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->empty()) continue;
        resolved = resolved.empty() ? *it : *it + "/" + resolved;
        if (is_absolute_path(*it)) break;
    }
    if (!is_absolute_path(resolved)) resolved = std::string(cwd) + "/" + resolved;
    return normalize_path(resolved);
}

}  // namespace tonvexa
