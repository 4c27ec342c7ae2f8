// The embedded page as the shell sees it: a provider of files by key, and
// the rules by which a request path of the page becomes a key.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"

namespace tonvexa {

// Keys are paths below the page's root with a leading "/", e.g.
// "/logo/144.png".
class AssetProvider {
public:
    virtual ~AssetProvider() = default;
    // Prepares the provider; called once by the shell before serving.
    virtual void setup() {}
    // The file's plain bytes (decompressed into a new buffer), or none for
    // an unknown key or a stored value that does not decompress.
    virtual std::optional<Bytes> get(std::string_view key) const = 0;
    // Every (key, stored bytes) pair, once each, bytes as stored.
    virtual void iterate(const std::function<void(std::string_view key, ByteView stored)>& visit) const = 0;
    // The content-security-policy script hashes for a page: the global ones,
    // then the page's own.
    virtual std::vector<std::string> csp_hashes(std::string_view page_key) const = 0;
};

// A request path of the page turned into the key to serve: one trailing "/"
// removed, the rest percent-decoded (invalid UTF-8 replaced), an empty path
// meaning "index.html", one leading "/" removed, the components joined by
// "/" behind a leading "/". "" and "/" and "//" -> "/index.html".
std::string asset_key_for_path(std::string_view request_path);

// The file served for a request: its key, plain bytes and content type.
struct ServedAsset {
    std::string key;
    Bytes data;
    std::string content_type;
};

// Serves a request path: the key, then key + ".html", key + "/index.html",
// then "/index.html"; the first that exists. None when none exists.
std::optional<ServedAsset> serve_asset(const AssetProvider& assets, std::string_view request_path);

// The content type of a key by its extension ("text/javascript" for .js and
// .mjs, "text/html", "text/css", "image/png", "image/svg+xml", ...);
// "application/octet-stream" when unknown.
std::string content_type_for(std::string_view key);

// Percent-decoding of a path: "%2F" -> "/", bad escapes kept as they are,
// invalid UTF-8 replaced by U+FFFD.
std::string percent_decode_path(std::string_view text);

}  // namespace tonvexa
