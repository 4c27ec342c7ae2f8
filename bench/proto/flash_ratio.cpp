// Wall time of a whole flash divided by the waits the protocol mandates
// (80 ms of pauses per chunk, the erase waits, 200 ms after the FlashBoot
// header, 100 ms before the finish). 1.00 means the transfers and the
// scheduling cost nothing beyond the waits.
//
//   bench_flash_ratio                       # dry runs (no device)
//   umockdev-wrapper bench_flash_ratio      # also against the emulated boot loader
//
// Counters: ratio (the worst run), mandated_ms, chunks; against the emulated
// boot loader also transfer_ms (time inside the control transfers, which the
// emulated bus dominates) and engine_ratio = (wall - transfer_ms) / mandated,
// the engine's own cost.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include <benchmark/benchmark.h>

#include "flash_bench_support.hpp"

namespace tonvexa::bench {
namespace {

void run_flash(benchmark::State& state, std::size_t image_bytes, bool dry_run) {
    const BenchImage image = make_bench_image(image_bytes);
    const double mandated_ms = mandated_wait_ms(image);
    double worst = 0;
    double worst_engine = 0;
    double transfer_ms = 0;
    for (auto _ : state) {
        auto target = open_flash_target(dry_run);
        if (!target) {
            state.SkipWithError(target.error().c_str());
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        auto result = (*target)->flash(image, dry_run);
        const double wall_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        state.SetIterationTime(wall_ms / 1000.0);
        worst = std::max(worst, wall_ms / mandated_ms);
        transfer_ms = std::max(transfer_ms, (*target)->transfer_ms());
        worst_engine = std::max(worst_engine, (wall_ms - (*target)->transfer_ms()) / mandated_ms);
    }
    state.counters["mandated_ms"] = mandated_ms;
    state.counters["ratio"] = worst;
    state.counters["chunks"] = static_cast<double>(image.chunks);
    if (!dry_run) {
        state.counters["transfer_ms"] = transfer_ms;
        state.counters["engine_ratio"] = worst_engine;
    }
}

}  // namespace
}  // namespace tonvexa::bench

using tonvexa::bench::run_flash;

BENCHMARK_CAPTURE(run_flash, dry_1MiB, std::size_t{1} << 20, true)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_flash, dry_4MiB, std::size_t{4} << 20, true)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_flash, emulated_1MiB, std::size_t{1} << 20, false)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_flash, emulated_4MiB, std::size_t{4} << 20, false)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
