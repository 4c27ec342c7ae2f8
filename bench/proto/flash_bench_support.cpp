#include "flash_bench_support.hpp"

#include <chrono>
#include <cstdlib>

#include "mva/image_builder.hpp"
#include "mva/image_report.hpp"
#include "mva/mini_mva.hpp"
#include "proto/protocol.hpp"
#include "proto/section_upload.hpp"

#ifdef TONVEXA_BENCH_EMULATED
#include "emulator/testbed.hpp"
#include "usb/open_device.hpp"
#endif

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

#ifdef TONVEXA_BENCH_EMULATED
constexpr emu::Location kBootAt{1, 7};

// Adds up the time spent inside the transfers, so that the cost of the
// emulated bus can be told apart from the engine's own.
class TimingPipe : public ReportPipe {
public:
    TimingPipe(ReportPipe& inner, double& ms) : inner_(inner), ms_(ms) {}
    Result<void> set_report(std::uint8_t type, ByteView data) override {
        const auto start = std::chrono::steady_clock::now();
        auto r = inner_.set_report(type, data);
        add(start);
        return r;
    }
    Result<Bytes> get_report(std::uint8_t type, std::size_t length) override {
        const auto start = std::chrono::steady_clock::now();
        auto r = inner_.get_report(type, length);
        add(start);
        return r;
    }

private:
    void add(std::chrono::steady_clock::time_point start) {
        ms_ += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    ReportPipe& inner_;
    double& ms_;
};

// A fresh emulated boot loader per flash, opened through libusb as the
// flash job opens it.
class EmulatedTarget : public FlashTarget {
public:
    Result<FlashResult> flash(const BenchImage& image, bool) override {
        emu::BootLoaderConfig config;
        config.reboot_after_upinfo = false;
        auto boot = bed().add_boot_loader(config, kBootAt);
        Result<FlashResult> result = fail("not run");
        {
            auto device = open_usb_device(kBootAt.bus, kBootAt.address, DeviceKind::Boot);
            if (!device) {
                result = fail("open: " + device.error());
            } else {
                const FlashContext ctx{std::make_shared<CancelFlag>(), nullptr, false};
                UsbReportPipe pipe(*device);
                transfer_ms_ = 0;
                TimingPipe timed(pipe, transfer_ms_);
                result = flash_image(ctx, timed, image.info, image.file,
                                     FlashOptions{.allow_flashboot = true, .ignore_flags = true});
            }
        }
        if (result && boot->state().sections.size() != 4) result = fail("the boot loader did not get four sections");
        bed().unplug(boot);
        return result;
    }

    double transfer_ms() const override { return transfer_ms_; }

private:
    double transfer_ms_ = 0;
    // One testbed per process, made before the first libusb use.
    static emu::Testbed& bed() {
        static emu::Testbed testbed;
        return testbed;
    }
};
#endif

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
#ifdef TONVEXA_BENCH_EMULATED
    if (!emu::in_emulated_environment()) return fail("run under umockdev-wrapper for the emulated boot loader");
    return std::unique_ptr<FlashTarget>(std::make_unique<EmulatedTarget>());
#else
    return fail("the emulated boot loader is not available in this build");
#endif
}

}  // namespace tonvexa::bench
