// A flash through real libusb against the emulated boot loader: the fixture
// plugs a boot loader, opens it as the product does and runs the engine.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/testbed.hpp"
#include "images.hpp"
#include "proto/flash_engine.hpp"
#include "proto/section_upload.hpp"
#include "recording_app.hpp"
#include "usb/open_device.hpp"

namespace tonvexa::testing {

inline constexpr emu::Location kBootAt{1, 7};

// The chunks of `data` in the order they must arrive: 1, 2, ..., n-1, 0,
// each 4096 bytes with zeros after the data.
inline std::vector<Bytes> chunks_in_upload_order(ByteView data) {
    std::vector<Bytes> out;
    for (const std::uint64_t index : chunk_order(chunk_count(data.size()))) {
        Bytes chunk(kChunkSize, 0);
        const std::size_t from = static_cast<std::size_t>(index * kChunkSize);
        const std::size_t count = std::min(kChunkSize, data.size() - from);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(from), count, chunk.begin());
        out.push_back(std::move(chunk));
    }
    return out;
}

inline std::vector<std::string> frame_tags(const emu::BootLoaderState& state) {
    std::vector<std::string> tags;
    for (const auto& f : state.frames) tags.push_back(f.tag);
    return tags;
}

inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class EmulatedFlash : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(emu::in_emulated_environment()) << "run under umockdev-wrapper"; }

    // Plugs a fresh boot loader (replacing the one before, with a fresh
    // event record) so that one test can run several cases.
    std::shared_ptr<emu::BootLoader> plug_boot(emu::BootLoaderConfig config = {}) {
        if (boot) {
            bed.unplug(boot);
            app = std::make_shared<RecordingApp>();
        }
        boot = bed.add_boot_loader(std::move(config), kBootAt);
        return boot;
    }

    // Runs the engine on `file` (parsed from `parsed`, the file itself when
    // empty) over the boot loader opened with kind Boot.
    Result<FlashResult> flash(ByteView file, FlashOptions options, ByteView parsed = {}) {
        if (!boot) plug_boot();
        info = parse_image(parsed.empty() ? file : parsed);
        auto device = open_usb_device(kBootAt.bus, kBootAt.address, DeviceKind::Boot);
        if (!device) return fail("open: " + device.error());
        const FlashContext ctx{cancel, app, options.dry_run};
        return flash_image(ctx, *device, info, file, options);
    }

    emu::Testbed bed;
    std::shared_ptr<emu::BootLoader> boot;
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    CancelFlagPtr cancel = std::make_shared<CancelFlag>();
    MvaInfo info;
};

}  // namespace tonvexa::testing
