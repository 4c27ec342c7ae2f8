// The embedded page: an immutable table in read-only data from path key
// ("/index.html", "/logo/144.png") to the file's bytes compressed as one
// Brotli stream, generated at build time with a hash-and-displace perfect
// hash, and the asset provider the shell serves the page from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/bytes.hpp"
#include "shell/assets.hpp"

namespace tonvexa {

struct AssetEntry {
    std::string_view key;
    const unsigned char* begin;
    const unsigned char* end;

    ByteView stored() const { return {begin, static_cast<std::size_t>(end - begin)}; }
};

struct PhfDisplacement {
    std::uint32_t d1, d2;
};

struct PageHashes {
    std::string_view page;
    std::span<const std::string_view> hashes;
};

struct AssetTable {
    std::uint64_t seed;
    std::span<const AssetEntry> entries;  // in perfect-hash slot order
    std::span<const PhfDisplacement> displacements;
    std::span<const std::string_view> global_hashes;
    std::span<const PageHashes> page_hashes;

    // The entry of `key`, or null: one hash, one displacement, one compare.
    const AssetEntry* find(std::string_view key) const;
};

// The table generated from the page's built files.
const AssetTable& embedded_asset_table();

// The hash of a key under `seed`: the bucket selector and the two values
// the displacement combines. The generator computes the same.
struct PhfHashes {
    std::uint32_t g, f1, f2;
};
PhfHashes phf_hashes(std::string_view key, std::uint64_t seed);

// Decompresses one Brotli stream; none when it is not a valid stream.
std::optional<Bytes> brotli_decompress(ByteView stored);

// The provider over a table: a reference to it, nothing copied or
// decompressed until a file is asked for.
class EmbeddedAssets : public AssetProvider {
public:
    explicit EmbeddedAssets(const AssetTable& table = embedded_asset_table()) : table_(&table) {}

    std::optional<Bytes> get(std::string_view key) const override;
    void iterate(const std::function<void(std::string_view key, ByteView stored)>& visit) const override;
    std::vector<std::string> csp_hashes(std::string_view page_key) const override;

private:
    const AssetTable* table_;
};

}  // namespace tonvexa
