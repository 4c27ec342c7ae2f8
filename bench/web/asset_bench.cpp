// What serving the page's files costs: one get from the embedded asset table
// (lookup + decompression into a new buffer), the same through the
// request-path rules the window's scheme handler applies, and the floors it
// is measured against: the lookup alone, and one Brotli decompression of the
// stored bytes into a buffer of the plain size. For the page's script and
// for the entry with the most plain bytes (the two are not always the same).
#include <brotli/decode.h>

#include <cstdio>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "shell/assets.hpp"
#include "web/asset_table.hpp"

namespace {

using tonvexa::AssetEntry;
using tonvexa::Bytes;
using tonvexa::ByteView;

struct Subject {
    const AssetEntry* entry = nullptr;
    std::size_t plain = 0;
};

std::size_t plain_size(const AssetEntry& e) {
    auto plain = tonvexa::EmbeddedAssets().get(e.key);
    return plain ? plain->size() : 0;
}

// The page's module script: the one .js file below /assets/.
const Subject& script() {
    static const Subject s = [] {
        Subject out;
        for (const AssetEntry& e : tonvexa::embedded_asset_table().entries) {
            if (e.key.starts_with("/assets/") && e.key.ends_with(".js")) out = {&e, plain_size(e)};
        }
        return out;
    }();
    return s;
}

const Subject& largest() {
    static const Subject s = [] {
        Subject out;
        for (const AssetEntry& e : tonvexa::embedded_asset_table().entries) {
            const std::size_t n = plain_size(e);
            if (n > out.plain) out = {&e, n};
        }
        return out;
    }();
    return s;
}

const Subject* ready(benchmark::State& state, const Subject& (*which)()) {
    const Subject& s = which();
    if (s.entry == nullptr || s.plain == 0) {
        state.SkipWithError("no such entry in the asset table, or it does not decompress");
        return nullptr;
    }
    state.SetLabel(std::string(s.entry->key));
    return &s;
}

void BM_AssetGet(benchmark::State& state, const Subject& (*which)()) {
    const Subject* s = ready(state, which);
    if (s == nullptr) return;
    const tonvexa::EmbeddedAssets assets;
    for (auto _ : state) {
        auto plain = assets.get(s->entry->key);
        benchmark::DoNotOptimize(plain);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s->plain));
}

void BM_AssetServe(benchmark::State& state, const Subject& (*which)()) {
    const Subject* s = ready(state, which);
    if (s == nullptr) return;
    const tonvexa::EmbeddedAssets assets;
    const std::string path(s->entry->key);
    for (auto _ : state) {
        auto served = tonvexa::serve_asset(assets, path);
        benchmark::DoNotOptimize(served);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s->plain));
}

void BM_AssetLookup(benchmark::State& state, const Subject& (*which)()) {
    const Subject* s = ready(state, which);
    if (s == nullptr) return;
    const std::string_view key = s->entry->key;
    for (auto _ : state) benchmark::DoNotOptimize(tonvexa::embedded_asset_table().find(key));
}

// One-shot decompression into a buffer allocated at the plain size: the
// least a get that hands out a fresh buffer can cost.
void BM_BrotliFloor(benchmark::State& state, const Subject& (*which)()) {
    const Subject* s = ready(state, which);
    if (s == nullptr) return;
    const ByteView stored = s->entry->stored();
    for (auto _ : state) {
        Bytes out(s->plain);
        std::size_t size = out.size();
        if (BrotliDecoderDecompress(stored.size(), stored.data(), &size, out.data()) != BROTLI_DECODER_RESULT_SUCCESS) {
            state.SkipWithError("BrotliDecoderDecompress failed");
            return;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s->plain));
}

BENCHMARK_CAPTURE(BM_AssetGet, script, script)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AssetServe, script, script)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AssetLookup, script, script)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(BM_BrotliFloor, script, script)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AssetGet, largest, largest)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BrotliFloor, largest, largest)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Both subjects found (every entry decompressed once) before any timing,
    // so the allocator has settled its thresholds for buffers of this size.
    script();
    largest();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [what, s] : {std::pair{"script", &script()}, std::pair{"largest entry", &largest()}}) {
        if (s->entry == nullptr) continue;
        std::printf("%s %s: %zu bytes stored, %zu plain\n", what, std::string(s->entry->key).c_str(),
                    s->entry->stored().size(), s->plain);
    }
    return 0;
}
