// What the shell is given at start-up besides the set-up step and the
// command handler: the configuration, the embedded page, the default window
// icon, the package description and the permission check of its built-in
// commands. The application fills it from constants.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "shell/assets.hpp"
#include "shell/permissions.hpp"
#include "shell/window.hpp"

namespace tonvexa {

// A semantic version, "major.minor.patch[-pre][+build]".
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // pre-release part, empty when none
    std::string build;  // build metadata, empty when none

    static Result<SemVer> parse(std::string_view text);
    std::string text() const;
    // Build metadata does not take part in comparisons.
    bool operator==(const SemVer& other) const {
        return major == other.major && minor == other.minor && patch == other.patch && pre == other.pre;
    }
};

// An absolute URL, parsed: "http://localhost:5173/".
struct Url {
    std::string scheme;  // lower case
    std::string host;    // lower case
    std::optional<std::uint16_t> port;
    std::string path;    // "/" at least
    std::string query;   // without "?"

    static Result<Url> parse(std::string_view text);
    // "scheme://host[:port]", the port only when given and not the scheme's default.
    std::string origin() const;
    std::string text() const;
};

struct SecuritySettings {
    std::optional<std::string> csp;      // for the packaged page
    std::optional<std::string> dev_csp;  // for a development server
    std::map<std::string, std::string> headers;  // extra response headers
};

struct AppConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowDefinition> windows;
    SecuritySettings security;
    Url dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    Json plugins = Json::object();  // settings of built-in facilities
    bool tray_icon = false;
    // A fixed WebView runtime folder, relative to the executable's directory.
    std::optional<std::string> webview_fixed_runtime;
};

struct PackageDescription {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;  // the build package name
};

// An RGBA image, rows top to bottom; the pixels are lent, not owned.
struct IconImage {
    ByteView rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct Call;

// A built-in facility of the shell: it takes the calls named
// "plugin:<name>|<command>" that the permission check admits. Its handler
// returns true when it took the call (and answers it), false when it has no
// such command (the shell answers "Command {} not found").
struct Facility {
    std::string name;
    std::function<bool(Call&)> handler;
};

struct AppContext {
    AppConfiguration config;
    std::unique_ptr<AssetProvider> assets;
    IconImage default_window_icon;
    PackageDescription package;
    // Checks every built-in command; none: every one is refused.
    std::shared_ptr<const PermissionAuthority> permissions;
    // The shell's own facilities, registered in this order when the
    // application is built.
    std::vector<Facility> core_facilities;
};

}  // namespace tonvexa
