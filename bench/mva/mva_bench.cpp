// Times parse_mva and the whole inspection of an 8 MiB image against a plain
// CRC-16/XMODEM pass over the same bytes, and prints their ratio (goal: the
// inspection within 2x the CRC pass). It also counts the heap allocations of
// one parse: only the result's own lists (blocks, flash map) may allocate,
// once each.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "mva/image_report.hpp"
#include "mva/mva.hpp"

// ---- Counting allocator -------------------------------------------------------

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using tonvexa::Bytes;

constexpr std::size_t image_size = 8 * 1024 * 1024;

void put_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_block(Bytes& out, std::uint8_t id, std::uint32_t addr, const Bytes& payload) {
    out.push_back(id);
    put_u32(out, static_cast<std::uint32_t>(payload.size() + 4));
    put_u32(out, addr);
    out.insert(out.end(), payload.begin(), payload.end());
}

// Version, Code (64 KiB FlashBoot + code image), Const and Config blocks,
// 8 MiB in all with the trailer. `flashboot_size` sets the mini-MVA's cut.
Bytes make_image(std::uint32_t flashboot_size) {
    const std::size_t const_len = 256 * 1024, config_len = 4096, version_len = 16;
    const std::size_t fixed = 5 + (5 + version_len) + 9 + 9 + const_len + 9 + config_len + 4;
    Bytes code(image_size - fixed);
    for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    auto put = [&](std::size_t off, std::uint32_t v, int width) {
        for (int i = 0; i < width; ++i) code[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put(0xC0, 0xB0BEBDC9, 4);
    put(0x100C0, 0xB0BEBDC9, 4);
    put(0xE0, flashboot_size, 3);
    put(0xE3, (flashboot_size + (flashboot_size >> 8) + (flashboot_size >> 16)) & 0xFF, 1);
    put(0xB0, 0x00400000, 4);

    Bytes out{'M', 'V', 0xB2, 0x16, 4};
    out.push_back(1);
    put_u32(out, version_len);
    out.insert(out.end(), version_len, 0x31);
    put_block(out, 2, 0x00000000, code);
    put_block(out, 4, 0x00400000, Bytes(const_len, 0xC5));
    put_block(out, 5, 0x00480000, Bytes(config_len, 0x0C));
    const std::uint16_t crc = tonvexa::crc16_xmodem(out);
    out.push_back(static_cast<std::uint8_t>(crc));
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    out.push_back(0);
    out.push_back(0);
    return out;
}

const Bytes& typical_image() {
    static const Bytes image = make_image(0x8000);
    return image;
}

// FlashBoot data reaching almost to the end of the file: the mini-MVA is a
// copy (and a second CRC pass) of nearly the whole image.
const Bytes& large_flashboot_image() {
    static const Bytes image = make_image(0xFFFFF0 & static_cast<std::uint32_t>(image_size - 0x50000));
    return image;
}

void BM_Crc16(benchmark::State& state) {
    const Bytes& image = typical_image();
    for (auto _ : state) benchmark::DoNotOptimize(tonvexa::crc16_xmodem(image));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}

void BM_ParseMva(benchmark::State& state) {
    const Bytes& image = typical_image();
    std::size_t allocations = 0;
    std::size_t lists = 0;
    for (auto _ : state) {
        const std::size_t before = g_allocations.load();
        auto info = tonvexa::parse_mva(image);
        allocations = g_allocations.load() - before;
        benchmark::DoNotOptimize(info);
        if (!info) {
            state.SkipWithError(info.error().c_str());
            return;
        }
        // The result's own lists, blocks and flash_map, may take one
        // allocation each (reserved once); every other allocation of the
        // parse (a name outside the small-string buffer, a growing list,
        // a copy) is counted as beyond them.
        lists = (info->blocks.empty() ? 0 : 1) + (info->flash_map.empty() ? 0 : 1);
    }
    const std::size_t beyond = allocations > lists ? allocations - lists : 0;
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["beyond_lists"] = static_cast<double>(beyond);
    if (beyond > 0) state.SkipWithError("parse_mva allocates beyond the result's own lists");
}

void inspect(benchmark::State& state, const Bytes& image) {
    for (auto _ : state) {
        auto r = tonvexa::inspect_mva_bytes(image);
        if (!r) {
            state.SkipWithError(r.error().c_str());
            break;
        }
        tonvexa::Json j = tonvexa::write_inspect_result_json(*r);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}

void BM_Inspect(benchmark::State& state) { inspect(state, typical_image()); }
void BM_InspectLargeFlashBoot(benchmark::State& state) { inspect(state, large_flashboot_image()); }

void BM_InspectFile(benchmark::State& state) {
    const auto path = std::filesystem::temp_directory_path() / ("mva-bench-" + std::to_string(::getpid()) + ".mva");
    {
        const Bytes& image = typical_image();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    for (auto _ : state) {
        auto r = tonvexa::inspect_mva_file(path.string());
        if (!r) {
            state.SkipWithError(r.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    std::filesystem::remove(path);
}

BENCHMARK(BM_Crc16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseMva)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inspect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InspectLargeFlashBoot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InspectFile)->Unit(benchmark::kMillisecond);

// Console output as usual, plus each benchmark's time per iteration kept for
// the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto crc = reporter.times.find("BM_Crc16");
    if (crc == reporter.times.end() || crc->second <= 0) return 0;
    std::printf("\nRatios to one CRC-16 pass over the same 8 MiB (goal for inspection: <= 2.00):\n");
    for (const char* name : {"BM_ParseMva", "BM_Inspect", "BM_InspectFile", "BM_InspectLargeFlashBoot"}) {
        const auto it = reporter.times.find(name);
        if (it != reporter.times.end()) std::printf("  %-26s %.2f\n", name, it->second / crc->second);
    }
    return 0;
}
