// Images and targets of the flash benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "mva/mva.hpp"
#include "proto/flash_engine.hpp"

namespace tonvexa::bench {

struct BenchImage {
    Bytes file;
    MvaInfo info;
    std::uint64_t chunks = 0;  // of all four sections
};

// About `total` bytes: Code three quarters (FlashBoot region included, with
// 32 KiB of FlashBoot data), Const three sixteenths, Config the rest.
BenchImage make_bench_image(std::size_t total);

// The waits a flash of every part of `image` must contain, in ms.
double mandated_wait_ms(const BenchImage& image);

class FlashTarget {
public:
    virtual ~FlashTarget() = default;
    // One whole flash of every part (ignore_flags, allow_flashboot).
    virtual Result<FlashResult> flash(const BenchImage& image, bool dry_run) = 0;
    // Time spent inside the transfers of the last flash, in ms (0 for a dry run).
    virtual double transfer_ms() const { return 0; }
};

// A dry run needs no device; otherwise the emulated boot loader, which
// needs the process to run under umockdev-wrapper.
Result<std::unique_ptr<FlashTarget>> open_flash_target(bool dry_run);

}  // namespace tonvexa::bench
