#include "web/asset_table.hpp"

#include <brotli/decode.h>

namespace tonvexa {

namespace {

std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

PhfHashes phf_hashes(std::string_view key, std::uint64_t seed) {
    std::uint64_t h = 0xCBF29CE484222325ull ^ seed;
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    std::uint64_t a = splitmix(h);
    std::uint64_t b = splitmix(a);
    return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

const AssetEntry* AssetTable::find(std::string_view key) const {
    if (entries.empty() || displacements.empty()) return nullptr;
    PhfHashes h = phf_hashes(key, seed);
    const PhfDisplacement& d = displacements[h.g % displacements.size()];
    std::uint64_t index = (std::uint64_t{h.f1} + std::uint64_t{d.d1} * h.f2 + d.d2) % entries.size();
    const AssetEntry& entry = entries[index];
    return entry.key == key ? &entry : nullptr;
}

std::optional<Bytes> brotli_decompress(ByteView stored) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    Bytes out;
    std::size_t available_in = stored.size();
    const std::uint8_t* next_in = stored.data();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    std::uint8_t buffer[1 << 16];
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.insert(out.end(), buffer, next_out);
    }
    // A stream must end exactly where the stored bytes end.
    bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
    BrotliDecoderDestroyInstance(state);
    if (!ok) return std::nullopt;
    return out;
}

std::optional<Bytes> EmbeddedAssets::get(std::string_view key) const {
    const AssetEntry* entry = table_->find(key);
    if (entry == nullptr) return std::nullopt;
    return brotli_decompress(entry->stored());
}

void EmbeddedAssets::iterate(const std::function<void(std::string_view, ByteView)>& visit) const {
    for (const AssetEntry& entry : table_->entries) visit(entry.key, entry.stored());
}

std::vector<std::string> EmbeddedAssets::csp_hashes(std::string_view page_key) const {
    std::vector<std::string> out(table_->global_hashes.begin(), table_->global_hashes.end());
    for (const PageHashes& page : table_->page_hashes) {
        if (page.page == page_key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
    }
    return out;
}

}  // namespace tonvexa
