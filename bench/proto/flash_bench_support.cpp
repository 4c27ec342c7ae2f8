#include "flash_bench_support.hpp"

#include <cstdlib>

#include "mva/image_builder.hpp"
#include "mva/inspect.hpp"
#include "mva/mini_mva.hpp"
#include "proto/protocol.hpp"
#include "proto/section_upload.hpp"

namespace tonvexa::bench {
namespace {

constexpr std::uint32_t kFlashBootData = 32 * 1024;

Bytes pattern(std::size_t len, std::uint8_t seed) {
    Bytes out(len);
    for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return out;
}

// Reports into nowhere: the dry run never calls it.
class NoPipe : public ReportPipe {
public:
    Result<void> set_report(std::uint8_t, ByteView) override { return fail("no device"); }
    Result<Bytes> get_report(std::uint8_t, std::size_t) override { return fail("no device"); }
};

class DryTarget : public FlashTarget {
public:
    Result<FlashResult> flash(const BenchImage& image, bool) override {
        NoPipe pipe;
        const FlashContext ctx{std::make_shared<CancelFlag>(), nullptr, true};
        return flash_image(ctx, pipe, image.info, image.file,
                           FlashOptions{.dry_run = true, .allow_flashboot = true, .ignore_flags = true});
    }
};

}  // namespace

BenchImage make_bench_image(std::size_t total) {
    const std::size_t code_len = total / 4 * 3;
    const std::size_t const_len = total / 16 * 3;
    const std::size_t config_len = total - code_len - const_len - 64;
    test::CodePayload code(code_len);
    code.pattern(0x100, code_len).hdr_magic(true).hdr2_magic(true).flashboot_size(kFlashBootData);
    code.dual_bank_marker(0x00);
    BenchImage image;
    image.file = test::MvaImage()
                     .code(0, code)
                     .konst(0x00200000, pattern(const_len, 1))
                     .config(0x003F0000, pattern(config_len, 2))
                     .build();
    auto info = parse_mva(image.file);
    if (!info) std::abort();
    image.info = std::move(*info);
    auto mini = build_flashboot_mini_mva(image.info, image.file);
    if (!mini) std::abort();
    image.chunks = chunk_count(mini->bytes.size()) + chunk_count(code_len - flashboot_region_size) +
                   chunk_count(const_len) + chunk_count(config_len);
    return image;
}

double mandated_wait_ms(const BenchImage& image) {
    const MvaInfo& info = image.info;
    const auto len = [&](std::uint8_t id) { return first_block_of_type(info, id)->payload_len; };
    double ms = static_cast<double>(image.chunks) * 80.0;
    ms += kFlashBootEraseMs + kFinishPauseMs;
    if (needs_dual_bank_window(info)) ms += kDualBankWindowMs;
    ms += static_cast<double>(erase_wait_ms(static_cast<std::uint32_t>(len(mva_block_code) - flashboot_region_size)));
    ms += static_cast<double>(erase_wait_ms(static_cast<std::uint32_t>(len(mva_block_const))));
    ms += static_cast<double>(erase_wait_ms(static_cast<std::uint32_t>(len(mva_block_config))));
    return ms;
}

Result<std::unique_ptr<FlashTarget>> open_flash_target(bool dry_run) {
    if (dry_run) return std::unique_ptr<FlashTarget>(std::make_unique<DryTarget>());
    return fail("the emulated boot loader is not available in this build");
}

}  // namespace tonvexa::bench
