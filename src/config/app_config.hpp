// The application's compiled-in identity: configuration, window "main",
// package description and the default window icon, gathered into the
// context the shell is built from. Nothing is read from outside the program.
#pragma once

#include <memory>
#include <string_view>

#include "common/bytes.hpp"
#include "shell/context.hpp"

namespace tonvexa {

inline constexpr std::string_view product_name = "Tonvexa";
inline constexpr std::string_view product_version = "1.2.5";
inline constexpr std::string_view app_identifier = "com.arvello.tonvexa";
inline constexpr std::string_view main_window_title = "Tonvexa Suite \u2014 Arvello Portal";
inline constexpr std::string_view dev_server_address = "http://localhost:1420";

// The smallest inner size of window "main", at which the page still fits.
inline constexpr double main_window_min_width = 640;
inline constexpr double main_window_min_height = 480;

// The one configured window: "main", 1080 x 720 (at least 640 x 480),
// centred, page "index.html".
WindowDefinition main_window_definition();

AppConfiguration app_configuration();

// The version text is a constant that parses; a malformed one would be a
// programming error and throws.
PackageDescription package_description();

// The default window icon: 32 x 32 RGBA (4096 bytes) in read-only data, the
// same picture as the 32-px image of the executable's icon.
IconImage default_window_icon();

// Builds the whole context around the asset provider (taken over as it is).
// Fails only when a constant does not parse.
Result<AppContext> build_app_context(std::unique_ptr<AssetProvider> assets);

}  // namespace tonvexa
