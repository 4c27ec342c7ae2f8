// The compiled-in page: exact-match lookup over every key, the provider's
// four operations, and serving through the shell's request-path rules.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "web/asset_table.hpp"

namespace tonvexa {
namespace {

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(AssetTable, EveryKeyIsFoundAndNearMissesAreNot) {
    const AssetTable& table = embedded_asset_table();
    ASSERT_FALSE(table.entries.empty());
    std::set<std::string> keys;
    for (const AssetEntry& entry : table.entries) {
        ASSERT_TRUE(entry.key.starts_with("/")) << entry.key;
        EXPECT_TRUE(keys.insert(std::string(entry.key)).second) << "twice: " << entry.key;
        EXPECT_EQ(table.find(entry.key), &entry) << entry.key;
    }
    // A key differing by a character or a slash is another key: found only
    // when the table holds it too.
    for (const std::string& key : keys) {
        for (const std::string& miss : {key.substr(1), key + "/", key.substr(0, key.size() - 1), key + "x",
                                        "/" + key, key + std::string(1, '\0')}) {
            const AssetEntry* found = table.find(miss);
            if (keys.count(miss)) {
                ASSERT_NE(found, nullptr) << miss;
                EXPECT_EQ(found->key, miss);
            } else {
                EXPECT_EQ(found, nullptr) << miss;
            }
        }
    }
    EXPECT_TRUE(keys.count("/index.html"));
    EXPECT_EQ(table.find(""), nullptr);
    EXPECT_EQ(table.find("/INDEX.HTML"), nullptr);
    EXPECT_EQ(table.find("/no/such/file.js"), nullptr);
}

TEST(AssetTable, TheBuiltPageIsEmbeddedWithItsLogos) {
    const AssetTable& table = embedded_asset_table();
    int scripts = 0, styles = 0;
    for (const AssetEntry& entry : table.entries) {
        if (entry.key.starts_with("/assets/") && entry.key.ends_with(".js")) ++scripts;
        if (entry.key.starts_with("/assets/") && entry.key.ends_with(".css")) ++styles;
    }
    EXPECT_EQ(scripts, 1);
    EXPECT_EQ(styles, 1);
    for (int size : {20, 29, 40, 50, 57, 58, 60, 72, 76, 80, 87, 100, 114, 120, 144, 152, 167, 180, 1024}) {
        std::string key = "/logo/" + std::to_string(size) + ".png";
        EXPECT_NE(table.find(key), nullptr) << key;
    }
}

TEST(AssetProvider, GetDecompressesOneFileAndUnknownKeysGiveNone) {
    EmbeddedAssets assets;
    auto index = assets.get("/index.html");
    ASSERT_TRUE(index);
    std::string html = text_of(*index);
    EXPECT_TRUE(html.starts_with("<!doctype html>") || html.starts_with("<!DOCTYPE html>")) << html.substr(0, 40);
    EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_NE(html.find("/logo/144.png"), std::string::npos);

    auto logo = assets.get("/logo/144.png");
    ASSERT_TRUE(logo);
    ASSERT_GT(logo->size(), 24u);
    EXPECT_EQ(text_of(Bytes(logo->begin(), logo->begin() + 8)), "\x89PNG\r\n\x1a\n");
    // Width and height of the IHDR chunk.
    EXPECT_EQ((*logo)[19], 144);
    EXPECT_EQ((*logo)[23], 144);

    EXPECT_FALSE(assets.get("/missing.html"));
    EXPECT_FALSE(assets.get("index.html"));
    EXPECT_FALSE(assets.get(""));
}

TEST(AssetProvider, IterateYieldsEveryEntryOnceAsStored) {
    EmbeddedAssets assets;
    std::set<std::string> seen;
    std::size_t stored_total = 0, plain_total = 0;
    assets.iterate([&](std::string_view key, ByteView stored) {
        EXPECT_TRUE(seen.insert(std::string(key)).second) << key;
        const AssetEntry* entry = embedded_asset_table().find(key);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(stored.data(), entry->stored().data());  // the bytes in read-only data, not a copy
        auto plain = brotli_decompress(stored);
        ASSERT_TRUE(plain) << key;
        EXPECT_EQ(*plain, *assets.get(key));
        stored_total += stored.size();
        plain_total += plain->size();
    });
    EXPECT_EQ(seen.size(), embedded_asset_table().entries.size());
    // The page's text files compress well; stored is the compressed form.
    EXPECT_LT(stored_total, plain_total);
}

TEST(AssetProvider, ScriptHashesAreTheGlobalOneForEveryPage) {
    EmbeddedAssets assets;
    for (std::string_view page : {"/index.html", "/other.html", ""}) {
        auto hashes = assets.csp_hashes(page);
        ASSERT_EQ(hashes.size(), 1u) << page;
        EXPECT_EQ(hashes[0].size(), 53u);
        EXPECT_TRUE(hashes[0].starts_with("'sha256-")) << hashes[0];
        EXPECT_TRUE(hashes[0].ends_with("='")) << hashes[0];
    }
}

TEST(Brotli, BadStreamsGiveNone) {
    const std::uint8_t empty_stream[] = {0x06};  // a valid stream of no bytes
    auto empty = brotli_decompress(ByteView(empty_stream, sizeof empty_stream));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
    EXPECT_FALSE(brotli_decompress(ByteView(garbage, sizeof garbage)));
    EXPECT_FALSE(brotli_decompress(ByteView()));  // truncated: no stream at all

    // A valid stream followed by trailing bytes is not one stream.
    const std::uint8_t trailing[] = {0x06, 0x00};
    EXPECT_FALSE(brotli_decompress(ByteView(trailing, sizeof trailing)));

    // A truncated real stream.
    ByteView stored = embedded_asset_table().find("/index.html")->stored();
    EXPECT_FALSE(brotli_decompress(stored.first(stored.size() / 2)));
}

TEST(AssetProvider, AValueThatDoesNotDecompressGivesNone) {
    static const unsigned char good[] = {0x06};
    static const unsigned char bad[] = {0xff, 0xfe};
    static const AssetEntry entries[] = {{"/a", good, good + 1}, {"/b", bad, bad + 2}};
    // One bucket; d = (0, 0) puts each key at f1 % 2. Find the seed whose
    // hashes place "/a" and "/b" in distinct slots matching the array.
    std::uint64_t seed = 0;
    for (; seed < 1000; ++seed) {
        if (phf_hashes("/a", seed).f1 % 2 == 0 && phf_hashes("/b", seed).f1 % 2 == 1) break;
    }
    ASSERT_LT(seed, 1000u);
    static const PhfDisplacement displacements[] = {{0, 0}};
    AssetTable table{seed, entries, displacements, {}, {}};
    EmbeddedAssets assets(table);
    ASSERT_TRUE(assets.get("/a"));
    EXPECT_FALSE(assets.get("/b"));
    EXPECT_FALSE(assets.get("/c"));
    EXPECT_TRUE(assets.csp_hashes("/a").empty());
}

TEST(Serving, RequestPathsOfThePageAreAnsweredFromTheTable) {
    EmbeddedAssets assets;
    auto index = assets.get("/index.html");
    ASSERT_TRUE(index);
    struct Case {
        const char* path;
        const char* key;
        const char* type;
    };
    const Case cases[] = {
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"//", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/devices/list", "/index.html", "text/html"},  // a route of the page
        {"/logo/144.png", "/logo/144.png", "image/png"},
        {"/logo%2F144.png", "/logo/144.png", "image/png"},
        {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
    };
    for (const Case& c : cases) {
        auto served = serve_asset(assets, c.path);
        ASSERT_TRUE(served) << c.path;
        EXPECT_EQ(served->key, c.key) << c.path;
        EXPECT_EQ(served->content_type, c.type) << c.path;
    }
    bool found_script = false;
    for (const AssetEntry& entry : embedded_asset_table().entries) {
        if (!entry.key.ends_with(".js")) continue;
        found_script = true;
        auto served = serve_asset(assets, entry.key);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->content_type, "text/javascript");
    }
    EXPECT_TRUE(found_script);
}

}  // namespace
}  // namespace tonvexa
