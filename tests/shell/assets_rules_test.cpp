// The request-path rules of the embedded page and the content types.
#include <map>

#include <gtest/gtest.h>

#include "shell/assets.hpp"

namespace tonvexa {
namespace {

class MapAssets : public AssetProvider {
public:
    explicit MapAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
    std::optional<Bytes> get(std::string_view key) const override {
        auto it = files_.find(std::string(key));
        if (it == files_.end()) return std::nullopt;
        return Bytes(it->second.begin(), it->second.end());
    }
    void iterate(const std::function<void(std::string_view, ByteView)>&) const override {}
    std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }

private:
    std::map<std::string, std::string> files_;
};

TEST(AssetRules, PathToKey) {
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"//", "/index.html"},
        {"/index.html", "/index.html"},
        {"/logo/144.png", "/logo/144.png"},
        {"/logo/144.png/", "/logo/144.png"},
        {"/assets//x.js", "/assets/x.js"},
        {"/a%20b.txt", "/a b.txt"},
        {"/a%2Fb", "/a/b"},
        {"/bad%zzesc", "/bad%zzesc"},
        {"/trunc%4", "/trunc%4"},
        {"/%FF", "/\xEF\xBF\xBD"},
        {"/caf%C3%A9", "/caf\xC3\xA9"},
        {"/./x", "/x"},
    };
    for (const Case& c : cases) EXPECT_EQ(asset_key_for_path(c.path), c.key) << c.path;
}

TEST(AssetRules, FallbackOrder) {
    MapAssets assets({{"/index.html", "page"},
                      {"/about.html", "about"},
                      {"/docs/index.html", "docs"},
                      {"/logo/144.png", "png"},
                      {"/assets/index-1.js", "js"}});
    struct Case {
        const char* path;
        const char* key;
        const char* type;
    } cases[] = {
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"//", "/index.html", "text/html"},
        {"/about", "/about.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        {"/devices/3", "/index.html", "text/html"},
        {"/logo/144.png", "/logo/144.png", "image/png"},
        {"/assets/index-1.js", "/assets/index-1.js", "text/javascript"},
    };
    for (const Case& c : cases) {
        auto served = serve_asset(assets, c.path);
        ASSERT_TRUE(served) << c.path;
        EXPECT_EQ(served->key, c.key) << c.path;
        EXPECT_EQ(served->content_type, c.type) << c.path;
    }
    MapAssets empty({});
    EXPECT_FALSE(serve_asset(empty, "/x"));
}

TEST(AssetRules, ContentTypes) {
    EXPECT_EQ(content_type_for("/index.html"), "text/html");
    EXPECT_EQ(content_type_for("/assets/index-9Y576g_Y.js"), "text/javascript");
    EXPECT_EQ(content_type_for("/assets/index-Dn3_MTuF.css"), "text/css");
    EXPECT_EQ(content_type_for("/favicon.svg"), "image/svg+xml");
    EXPECT_EQ(content_type_for("/logo/1024.PNG"), "image/png");
    EXPECT_EQ(content_type_for("/LICENSE"), "application/octet-stream");
    EXPECT_EQ(content_type_for("/dir.v2/file"), "application/octet-stream");
}

}  // namespace
}  // namespace tonvexa
