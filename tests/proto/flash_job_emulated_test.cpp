// The whole flash job through real libusb: the file, the controller in
// normal mode or already in its boot loader, the reset and the wait, the
// engine, and what ends up in the boot loader's flash.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "common/text.hpp"
#include "emulated_flash.hpp"
#include "mva/mini_mva.hpp"
#include "proto/flash_job.hpp"

namespace tonvexa {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Flags = std::array<std::uint8_t, 4>;

constexpr emu::Location kControllerAt{1, 5};

std::string write_temp_file(const std::string& name, ByteView bytes) {
    const auto path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".mva");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

// The event names in order, runs of one name shown once.
Lines event_runs(const RecordingApp& app) {
    Lines out;
    for (const auto& e : app.events()) {
        if (out.empty() || out.back() != e.name) out.push_back(e.name);
    }
    return out;
}

Lines job_lines(const RecordingApp& app) {
    // The job's own lines come before the engine's first line, the body hex.
    Lines out;
    for (const auto& line : app.log_lines()) {
        if (line.starts_with("thân BASIC")) break;
        out.push_back(line);
    }
    return out;
}

class FlashJob : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(emu::in_emulated_environment()) << "run under umockdev-wrapper"; }
    void TearDown() override {
        if (!path.empty()) std::filesystem::remove(path);
    }

    Result<FlashResult> run(ByteView file, FlashOptions options, emu::Location at = kControllerAt) {
        path = write_temp_file(::testing::UnitTest::GetInstance()->current_test_info()->name(), file);
        const auto start = std::chrono::steady_clock::now();
        auto result = run_flash_job(app, path, cancel, options, at.bus, at.address);
        elapsed = std::chrono::steady_clock::now() - start;
        return result;
    }

    std::string boot_line(const emu::Location& at, const std::string& product = "Arvello USB Boot") {
        return format("Boot device: {} 0000:2244 bus {} addr {}", product, at.bus, at.address);
    }

    emu::Testbed bed;
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    CancelFlagPtr cancel = std::make_shared<CancelFlag>();
    std::string path;
    std::chrono::steady_clock::duration elapsed{};
};

TEST_F(FlashJob, FromNormalModeTheFlashHoldsTheImage) {
    const Bytes file = build_image({});
    auto controller = bed.add_controller({}, kControllerAt);
    auto result = run(file, {.allow_flashboot = true});
    ASSERT_TRUE(result) << result.error();

    // The reset: one 256-byte feature report starting 0xAA.
    EXPECT_EQ(controller->reset_requests(), 1u);
    Bytes reset(256, 0);
    reset[0] = 0xAA;
    EXPECT_EQ(controller->last_report(3), reset);

    auto boot = controller->boot_loader();
    ASSERT_NE(boot, nullptr);
    const auto at = bed.location_of(*boot);
    ASSERT_TRUE(at);
    EXPECT_NE(*at, kControllerAt);
    EXPECT_EQ(job_lines(*app), (Lines{"ACK 0x55 — chờ Unnamed Device 0000:2244…", boot_line(*at)}));
    // The job's lines are events only, at their levels.
    const auto logs = app->payloads("flash-log");
    EXPECT_EQ(json_text(logs[0]), R"({"level":"info","msg":"ACK 0x55 — chờ Unnamed Device 0000:2244…"})");

    // What the boot loader keeps is the image, part by part.
    const auto state = boot->state();
    EXPECT_TRUE(state.finished);
    const MvaInfo info = parse_image(file);
    const auto mini = build_flashboot_mini_mva(info, file);
    ASSERT_TRUE(mini);
    const Bytes code = block_payload(info, file, mva_block_code);
    struct Part { const char* label; Bytes data; };
    const Part parts[] = {{"FlashBoot", mini->bytes},
                          {"Code", Bytes(code.begin() + 0x10000, code.end())},
                          {"Const", block_payload(info, file, mva_block_const)},
                          {"Config", block_payload(info, file, mva_block_config)}};
    for (const auto& part : parts) {
        ASSERT_TRUE(state.flash.contains(part.label)) << part.label;
        const Bytes& flash = state.flash.at(part.label);
        ASSERT_GE(flash.size(), part.data.size()) << part.label;
        EXPECT_EQ(Bytes(flash.begin(), flash.begin() + static_cast<std::ptrdiff_t>(part.data.size())), part.data)
            << part.label;
        // Past the data the chunk is padded with zeros.
        EXPECT_TRUE(std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(part.data.size()), flash.end(),
                                [](std::uint8_t b) { return b == 0; }))
            << part.label;
    }

    // Log lines, then the one flags event, then each section's progress
    // between its log lines; the last event is the closing line.
    const Lines runs = event_runs(*app);
    ASSERT_GE(runs.size(), 3u);
    EXPECT_EQ(runs[0], "flash-log");
    EXPECT_EQ(runs[1], "upload-flags");
    EXPECT_EQ(std::count(runs.begin(), runs.end(), "upload-flags"), 1);
    EXPECT_EQ(runs.back(), "flash-log");
    EXPECT_EQ(app->log_lines().back(), "Firmware upload complete - chip rebooting");
    // Each section's progress lies between its opening and closing lines,
    // chunk 0's right after the line that announces it.
    std::string open_section;
    std::string previous_line;
    std::vector<std::string> progressed;
    for (const auto& e : app->events()) {
        if (e.name == "flash-log") {
            const std::string msg = e.payload.at("msg");
            for (const auto& part : parts) {
                if (msg.starts_with(std::string(part.label) + ": ") && msg.find(" byte, ") != std::string::npos) {
                    open_section = part.label;
                }
                if (msg.starts_with(std::string(part.label) + ": xong")) open_section.clear();
            }
            previous_line = msg;
        } else if (e.name == "flash-progress") {
            const std::string label = e.payload.at("label");
            EXPECT_EQ(label, open_section);
            if (e.payload.at("chunk_index") == 0) {
                EXPECT_EQ(previous_line, label + ": ghi chunk 0 (cuối cùng)");
            }
            previous_line.clear();
            if (progressed.empty() || progressed.back() != label) progressed.push_back(label);
        }
    }
    EXPECT_EQ(progressed, (Lines{"FlashBoot", "Code", "Const", "Config"}));
    // The result the page gets.
    EXPECT_TRUE(result->wrote_flashboot && result->wrote_code && result->wrote_const && result->wrote_config);
    EXPECT_TRUE(result->skipped.empty());
}

// How the boot loader comes back after the reset, and what the job says.
TEST_F(FlashJob, ResetOutcomesAndWhereTheBootLoaderAppears) {
    struct Case {
        const char* name;
        bool ack;
        emu::Reappear where;
        std::string first_line;
        std::string level;
        std::chrono::milliseconds at_least;
    };
    const Case cases[] = {
        {"new address", true, emu::Reappear::NewAddress, "ACK 0x55 — chờ Unnamed Device 0000:2244…", "info", 400ms},
        {"no acknowledgement", false, emu::Reappear::NewAddress, "Không thấy ACK — vẫn chờ 0000:2244…", "warn", 400ms},
        // A boot loader at the controller's own location is taken only
        // once 1.5 s of the wait have passed.
        {"same address", true, emu::Reappear::SameAddress, "ACK 0x55 — chờ Unnamed Device 0000:2244…", "info", 1500ms},
    };
    std::uint8_t address = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app = std::make_shared<RecordingApp>();
        emu::ControllerConfig config;
        config.reset.ack = c.ack;
        config.reset.reappear = c.where;
        auto boot_config = std::make_shared<emu::BootLoaderConfig>();
        boot_config->flags = {Flags{0x01, 0, 0, 0}};  // nothing to write: the job is what is looked at
        // Where the boot loader came up is read after the job: it must not
        // have rebooted off the bus by then.
        boot_config->reboot_after_upinfo = false;
        config.reset.boot = boot_config;
        const emu::Location at{1, address};
        address = static_cast<std::uint8_t>(address + 10);
        auto controller = bed.add_controller(config, at);
        auto result = run(build_image({}), {}, at);
        ASSERT_TRUE(result) << result.error();
        EXPECT_GE(elapsed, c.at_least);
        auto boot = controller->boot_loader();
        ASSERT_NE(boot, nullptr);
        const auto boot_at = bed.location_of(*boot);
        ASSERT_TRUE(boot_at);
        EXPECT_EQ(*boot_at == at, c.where == emu::Reappear::SameAddress);
        EXPECT_EQ(job_lines(*app), (Lines{c.first_line, boot_line(*boot_at)}));
        EXPECT_EQ(app->payloads("flash-log")[0].at("level"), c.level);
        EXPECT_EQ(boot->frame_count("upinfo"), 1u);
        bed.unplug(boot);
    }
}

TEST_F(FlashJob, BootLoaderThatNeverAppears) {
    // Another controller's boot loader on the bus all along is no stand-in.
    auto other = bed.add_boot_loader({}, {1, 8});
    emu::ControllerConfig config;
    config.reset.reappear = emu::Reappear::Never;
    config.reset.leave_after = 60'000ms;  // stays on the bus, in normal mode
    auto controller = bed.add_controller(config, kControllerAt);
    auto result = run(build_image({}), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Timeout: không thấy bootloader 0000:2244 sau khi reset.");
    EXPECT_GE(elapsed, 9000ms);
    EXPECT_EQ(app->log_lines(), (Lines{"ACK 0x55 — chờ Unnamed Device 0000:2244…"}));
    EXPECT_EQ(other->count(emu::TransferKind::Frame), 0u);
    // The controller, held open for the wait, is closed when the job ends.
    EXPECT_TRUE(emu::Testbed::wait_until(
        [&] {
            const auto stats = controller->stats();
            return stats.opens > 0 && stats.closes == stats.opens;
        },
        2000ms))
        << controller->stats().opens << " opened, " << controller->stats().closes << " closed";
}

TEST_F(FlashJob, AlreadyInTheBootLoaderNeitherResetsNorWaits) {
    struct Case { const char* name; std::optional<std::string> product; std::string shown; };
    const Case cases[] = {{"named", "Arvello USB Boot", "Arvello USB Boot"},
                          {"no product text", std::nullopt, "Unnamed Device"}};
    std::uint8_t address = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app = std::make_shared<RecordingApp>();
        emu::BootLoaderConfig config;
        config.product = c.product;
        const emu::Location at{1, address++};
        auto boot = bed.add_boot_loader(config, at);
        auto result = run(build_image({}), {.allow_flashboot = true}, at);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(job_lines(*app), (Lines{"Chip đã ở Boot mode (0000:2244) — bỏ qua reset", boot_line(at, c.shown)}));
        EXPECT_EQ(boot->count(emu::TransferKind::ResetRequest), 0u);
        EXPECT_TRUE(boot->state().finished);
        EXPECT_EQ(boot->state().sections.size(), 4u);
        bed.unplug(boot);
    }
}

TEST_F(FlashJob, NoDeviceAtTheLocationEndsAtTheOpen) {
    auto other = bed.add_controller({}, kControllerAt);
    auto result = run(build_image({}), {}, {1, 9});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "không tìm thấy thiết bị tại bus 1 address 9");
    EXPECT_EQ(other->reset_requests(), 0u);
    EXPECT_TRUE(app->events().empty());
}

// Every image fault that would refuse the flash is found before any device
// is listed, opened or reset, with the text the engine would give.
TEST_F(FlashJob, UnusableImageTouchesNoDevice) {
    auto controller = bed.add_controller({}, kControllerAt);
    const Bytes not_mva{'n', 'o', 't', ' ', 'a', 'n', ' ', 'M', 'V', 'A'};
    const Bytes bad_crc = build_image({.stored_crc = 0x1234});
    const Bytes big_flashboot = build_image({.flashboot_size = 0x100000});
    const MvaInfo bad_crc_info = parse_image(bad_crc);
    const auto mini = build_flashboot_mini_mva(parse_image(big_flashboot), big_flashboot);
    ASSERT_FALSE(mini);
    struct Case { const char* name; Bytes file; FlashOptions options; std::string error; };
    const Case cases[] = {
        {"not an image", not_mva, {}, parse_mva(not_mva).error()},
        {"wrong CRC", bad_crc, {.allow_flashboot = true},
         format("CRC file MVA sai: tính 0x{:04X}, trong file 0x1234", bad_crc_info.crc_computed)},
        {"wrong CRC, dry run", bad_crc, {.dry_run = true},
         format("CRC file MVA sai: tính 0x{:04X}, trong file 0x1234", bad_crc_info.crc_computed)},
        // FlashBoot is always due in a dry run and with ignore_flags.
        {"FlashBoot beyond the file, dry run", big_flashboot, {.dry_run = true, .allow_flashboot = true}, mini.error()},
        {"FlashBoot beyond the file, ignore_flags", big_flashboot, {.allow_flashboot = true, .ignore_flags = true},
         mini.error()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(c.file, c.options);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
    {
        SCOPED_TRACE("missing file");
        auto result = run_flash_job(app, (std::filesystem::temp_directory_path() / "no-such-image.mva").string(),
                                    cancel, {}, kControllerAt.bus, kControllerAt.address);
        ASSERT_FALSE(result);
        EXPECT_FALSE(result.error().empty());
    }
    {
        // An endless device, or a FIFO, is refused before any device is touched.
        const auto fifo = std::filesystem::temp_directory_path() / ("flash-fifo-" + std::to_string(::getpid()));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        for (const std::string& path : std::vector<std::string>{"/dev/zero", fifo.string()}) {
            SCOPED_TRACE(path);
            auto result = run_flash_job(app, path, cancel, {}, kControllerAt.bus, kControllerAt.address);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), path + ": not a regular file");
        }
        std::filesystem::remove(fifo);
    }
    EXPECT_EQ(controller->stats().opens, 0u);
    EXPECT_EQ(controller->reset_requests(), 0u);
    EXPECT_TRUE(app->events().empty());
}

// Another controller sits in its boot loader while the chosen one is reset:
// the flash goes to the boot loader the reset brought, wherever it comes up,
// and the other one receives nothing.
TEST_F(FlashJob, ABootLoaderAttachedBeforeTheResetIsNeverWritten) {
    struct Case { const char* name; emu::Location other; emu::Reappear where; };
    const Case cases[] = {
        {"ours at a new address", {2, 8}, emu::Reappear::NewAddress},
        {"ours back at the controller's address", {1, 9}, emu::Reappear::SameAddress},
    };
    std::uint8_t address = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app = std::make_shared<RecordingApp>();
        auto other = bed.add_boot_loader({}, c.other);
        emu::ControllerConfig config;
        config.reset.reappear = c.where;
        auto boot_config = std::make_shared<emu::BootLoaderConfig>();
        boot_config->reboot_after_upinfo = false;  // where it sits is read after the job
        config.reset.boot = boot_config;
        const emu::Location at{1, address};
        address = static_cast<std::uint8_t>(address + 10);
        auto controller = bed.add_controller(config, at);
        auto result = run(build_image({}), {.allow_flashboot = true}, at);
        ASSERT_TRUE(result) << result.error();

        EXPECT_EQ(other->count(emu::TransferKind::Frame), 0u);
        EXPECT_TRUE(other->state().sections.empty());
        auto ours = controller->boot_loader();
        ASSERT_NE(ours, nullptr);
        EXPECT_TRUE(ours->state().finished);
        EXPECT_EQ(ours->state().sections.size(), 4u);
        const auto ours_at = bed.location_of(*ours);
        ASSERT_TRUE(ours_at);
        EXPECT_EQ(*ours_at == at, c.where == emu::Reappear::SameAddress);
        // The page learns which boot loader was written from this line.
        EXPECT_EQ(job_lines(*app), (Lines{"ACK 0x55 — chờ Unnamed Device 0000:2244…", boot_line(*ours_at)}));
        bed.unplug(ours);
        bed.unplug(other);
    }
}

// Two jobs reset two controllers at the same time: each writes the boot
// loader its own reset brought, never both the same one.
TEST_F(FlashJob, TwoJobsAtOnceEachWriteTheirOwnBootLoader) {
    emu::ControllerConfig config;
    auto boot_config = std::make_shared<emu::BootLoaderConfig>();
    boot_config->flags = {Flags{0x01, 0, 0, 0}};  // nothing to write: the choice is what is looked at
    config.reset.boot = boot_config;
    auto first = bed.add_controller(config, {1, 5});
    auto second = bed.add_controller(config, {1, 6});
    path = write_temp_file("two-jobs", build_image({}));
    auto other_app = std::make_shared<RecordingApp>();
    Result<FlashResult> other_result = fail("not run");
    std::thread other([&] { other_result = run_flash_job(other_app, path, cancel, {}, 1, 6); });
    auto result = run_flash_job(app, path, cancel, {}, 1, 5);
    other.join();
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(other_result) << other_result.error();
    for (const auto& controller : {first, second}) {
        auto boot = controller->boot_loader();
        ASSERT_NE(boot, nullptr);
        EXPECT_EQ(boot->frame_count("upinfo"), 1u);
    }
}

// A cancel that comes while the job waits for the boot loader (the user's,
// or the program closing) ends the wait there, whether the boot loader
// would come or not, and nothing is written to it.
TEST_F(FlashJob, CancelDuringTheResetEndsTheWaitAndWritesNothing) {
    for (const emu::Reappear where : {emu::Reappear::Never, emu::Reappear::NewAddress}) {
        SCOPED_TRACE(where == emu::Reappear::Never ? "no boot loader comes" : "the boot loader comes");
        emu::ControllerConfig config;
        config.reset.reappear = where;
        if (where == emu::Reappear::Never) config.reset.leave_after = 60'000ms;
        auto controller = bed.add_controller(config, kControllerAt);
        // The flag is set while the controller answers the reset.
        controller->set_transfer_hook([this](const emu::TransferRecord& r) {
            if (r.kind == emu::TransferKind::ResetReply) cancel->set();
        });
        auto result = run(build_image({}), {.allow_flashboot = true});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Upload cancelled");
        EXPECT_EQ(controller->reset_requests(), 1u);
        EXPECT_TRUE(app->payloads("upload-flags").empty());
        if (where == emu::Reappear::NewAddress) {
            ASSERT_TRUE(emu::Testbed::wait_until([&] { return controller->boot_loader() != nullptr; }, 5000ms));
            EXPECT_EQ(controller->boot_loader()->count(emu::TransferKind::Frame), 0u);
            bed.unplug(controller->boot_loader());
        } else {
            bed.unplug(controller);
        }
        cancel->clear();
        app = std::make_shared<RecordingApp>();
    }
}

TEST_F(FlashJob, BootLoaderLeavingMidFlashEndsTheJobWithTheError) {
    emu::BootLoaderConfig config;
    config.faults = {{emu::TransferKind::ChunkReport, "", 20, 1, emu::FaultAction::Unplug, emu::Millis(0)}};
    auto boot = bed.add_boot_loader(config, {1, 7});
    auto result = run(build_image({}), {}, {1, 7});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No such device (it may have been disconnected)");
    EXPECT_FALSE(boot->present());
    EXPECT_EQ(boot->frame_count("upinfo"), 0u);
    // The first Code chunk went through before the device left.
    const auto progress = app->payloads("flash-progress");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].at("label"), "Code");
}

}  // namespace
}  // namespace tonvexa
