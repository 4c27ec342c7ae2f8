// Faults across a whole flash job, from the controller's reset to the
// "upinfo" frame, through real libusb against the emulated controller.
//
// The plan of a flash (every transfer the job makes, in order) is worked out
// from the test image; each case hits one transfer of it with one fault and
// is one CTest test, so `ctest -j` runs them side by side. Every case checks:
// the job's text, no event after the failing transfer, no transfer after it
// (but the reply the protocol reads without a check), the devices closed,
// and a clean flash of a fresh controller afterwards.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "emulator/testbed.hpp"
#include "images.hpp"
#include "mva/mini_mva.hpp"
#include "proto/flash_job.hpp"
#include "proto/section_upload.hpp"
#include "recording_app.hpp"

namespace tonvexa {
namespace {

using namespace testing;
using emu::TransferKind;

// FlashBoot of one chunk, Code of one, Const of two (chunk order 1, 0), Config of one.
const ImageShape kShape{.code_len = 0x10000 + 100, .flashboot_size = 0x800, .const_len = 5000, .config_len = 100};

// One transfer of the flash.
struct Step {
    TransferKind kind = TransferKind::Any;
    std::size_t index = 0;  // among the transfers of its kind on its device
    std::string tag{};      // Frame: its tag
    std::string section{};  // ChunkReport / AckRead: the section
    std::uint64_t chunk = 0;       // the chunk's index
    std::size_t arrival = 0;       // the chunk's arrival number in its section
    std::size_t report = 0;        // ChunkReport: 0..15
    bool on_controller() const { return kind == TransferKind::ResetRequest || kind == TransferKind::ResetReply; }
};

std::vector<Step> flash_plan() {
    const Bytes file = build_image(kShape);
    const auto info = parse_mva(file);
    const auto mini = info ? build_flashboot_mini_mva(*info, file) : Result<MiniMva>(fail("no image"));
    if (!mini) return {};

    std::vector<Step> steps{{.kind = TransferKind::ResetRequest}, {.kind = TransferKind::ResetReply}};
    std::size_t frames = 0, flags = 0, reports = 0, acks = 0;
    const auto frame = [&](const char* tag) { steps.push_back({.kind = TransferKind::Frame, .index = frames++, .tag = tag}); };
    const auto query = [&] {
        frame("cxxx");
        steps.push_back({.kind = TransferKind::FlagReply, .index = flags++});
    };
    const auto section = [&](const char* tag, const char* label, std::size_t length) {
        frame(tag);
        std::size_t arrival = 0;
        for (const std::uint64_t chunk : chunk_order(chunk_count(length))) {
            for (std::size_t k = 0; k < kReportsPerChunk; ++k)
                steps.push_back({.kind = TransferKind::ChunkReport, .index = reports++, .section = label, .chunk = chunk,
                                 .arrival = arrival, .report = k});
            steps.push_back({.kind = TransferKind::AckRead, .index = acks++, .section = label, .chunk = chunk, .arrival = arrival});
            ++arrival;
        }
    };
    query();
    section("bootdat", "FlashBoot", mini->bytes.size());
    query();
    section("codedata", "Code", kShape.code_len - 0x10000);
    query();
    section("constdat", "Const", kShape.const_len);
    query();
    section("cnfgdat", "Config", kShape.config_len);
    frame("upinfo");
    return steps;
}

const std::vector<Step>& plan() {
    static const std::vector<Step> steps = flash_plan();
    return steps;
}

enum class Hit { Stall, NoAnswer, Short, BadAck, Unplug, Cancel };

const char* hit_name(Hit h) {
    switch (h) {
        case Hit::Stall: return "stall";
        case Hit::NoAnswer: return "timeout";
        case Hit::Short: return "short";
        case Hit::BadAck: return "bad_ack";
        case Hit::Unplug: return "unplug";
        case Hit::Cancel: return "cancel";
    }
    return "?";
}

struct Case {
    std::size_t step = 0;  // into plan()
    Hit hit = Hit::Stall;
};

std::vector<Case> all_cases() {
    std::vector<Case> out;
    for (std::size_t i = 0; i < plan().size(); ++i) {
        const TransferKind kind = plan()[i].kind;
        for (Hit h : {Hit::Stall, Hit::NoAnswer, Hit::Unplug, Hit::Cancel}) out.push_back({i, h});
        if (kind == TransferKind::FlagReply || kind == TransferKind::AckRead) out.push_back({i, Hit::Short});
        if (kind == TransferKind::AckRead) out.push_back({i, Hit::BadAck});
    }
    return out;
}

std::string case_text(const Case& c) {
    const Step& s = plan()[c.step];
    std::string what;
    switch (s.kind) {
        case TransferKind::Frame: what = format("frame{}_{}", s.index, s.tag); break;
        case TransferKind::FlagReply: what = format("flags{}", s.index); break;
        case TransferKind::ChunkReport: what = format("{}_chunk{}_report{}", s.section, s.chunk, s.report); break;
        case TransferKind::AckRead: what = format("{}_chunk{}_ack", s.section, s.chunk); break;
        default: what = std::string(emu::transfer_kind_name(s.kind)); break;
    }
    return format("{:03}_{}_{}", c.step, what, hit_name(c.hit));
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return case_text(info.param); }

void PrintTo(const Case& c, std::ostream* os) { *os << case_text(c); }

constexpr const char* kUnplugged = "No such device (it may have been disconnected)";
constexpr const char* kNoBoot = "Timeout: không thấy bootloader 0000:2244 sau khi reset.";

// What the job must answer, and how many more transfers the boot loader may
// see after the hit one.
struct Expected {
    bool success = false;
    std::string error;
    std::string finish_line;  // success: "Finish cmd ignored ..." when the last frame failed
    std::size_t transfers_after = 0;
    std::string event_after{};  // the one event allowed after the hit transfer
};

Expected failure(std::string error, std::size_t after = 0) { return {false, std::move(error), "", after, ""}; }
Expected success(std::string finish_line = "") { return {true, "", std::move(finish_line), 0, ""}; }

Expected expected_of(const Case& c) {
    const std::vector<Step>& steps = plan();
    const Step& s = steps[c.step];
    const auto usb_text = [](Hit h) {
        return h == Hit::Stall ? std::string("Pipe error")
                               : h == Hit::NoAnswer ? std::string("Operation timed out") : std::string(kUnplugged);
    };
    if (s.kind == TransferKind::ResetRequest) {
        // A cancel is seen at the first frame; a reset that never reached
        // the controller brings no boot loader.
        if (c.hit == Hit::Cancel) return failure("Upload cancelled");
        // A failed reset exchange is only a warning, and the wait runs out.
        Expected e = failure(kNoBoot);
        e.event_after = "Không thấy ACK — vẫn chờ 0000:2244…";
        return e;
    }
    if (s.kind == TransferKind::ResetReply) {
        // The controller has taken the request: the boot loader comes anyway.
        if (c.hit == Hit::Cancel) return failure("Upload cancelled");
        return success();
    }
    if (s.kind == TransferKind::Frame && s.tag == "upinfo") {
        if (c.hit == Hit::Cancel) return success();
        return success("Finish cmd ignored (chip rebooting): " + usb_text(c.hit));
    }
    switch (c.hit) {
        case Hit::Stall:
        case Hit::NoAnswer:
        case Hit::Unplug: return failure(usb_text(c.hit));
        case Hit::Short:
            return failure(s.kind == TransferKind::FlagReply ? "phản hồi cxxx chỉ 11 byte, cần >= 12"
                                                              : "phản hồi chunk quá ngắn");
        case Hit::BadAck: return failure(format("Chunk {} bad ACK: 0x0a", s.chunk));
        case Hit::Cancel: break;
    }
    // The flag reply after a frame and the acknowledgement after a chunk's
    // last report are read without a check; the next frame or report sees
    // the flag.
    std::size_t next = c.step + 1;
    while (steps[next].kind != TransferKind::Frame && steps[next].kind != TransferKind::ChunkReport) ++next;
    const std::size_t between = next - c.step - 1;
    if (steps[next].kind == TransferKind::Frame && steps[next].tag == "upinfo")
        return success("Finish cmd ignored (chip rebooting): Upload cancelled");
    return failure("Upload cancelled", between);
}

// The emulated device nodes this process still has open (umockdev maps
// each to a file under the testbed's root).
std::vector<std::string> open_device_nodes(const std::string& root) {
    std::vector<std::string> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return {"cannot read /proc/self/fd"};
    while (const dirent* e = ::readdir(dir)) {
        char target[4096] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
        if (std::string_view(target).starts_with(root + "/dev/")) out.emplace_back(target);
    }
    ::closedir(dir);
    return out;
}

bool is_flash_transfer(TransferKind k) {
    return k == TransferKind::Frame || k == TransferKind::FlagReply || k == TransferKind::ChunkReport ||
           k == TransferKind::AckRead;
}

// A controller whose reset is quick, and whose boot loader is `boot`.
emu::ControllerConfig quick_controller(const emu::BootLoaderConfig& boot) {
    emu::ControllerConfig c;
    c.reset.leave_after = emu::Millis(100);
    c.reset.appear_after = emu::Millis(250);
    c.reset.boot = std::make_shared<const emu::BootLoaderConfig>(boot);
    return c;
}

class FlashFaults : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(emu::in_emulated_environment()) << "run under umockdev-wrapper";
        ASSERT_FALSE(plan().empty());
        const char* tmp = std::getenv("TMPDIR");
        path_ = format("{}/flash-faults-{}.mva", tmp ? tmp : "/tmp", ::getpid());
        const Bytes image = build_image(kShape);
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                      static_cast<std::streamsize>(image.size()));
    }
    void TearDown() override { std::remove(path_.c_str()); }

    // Runs the job on another thread; false when it did not end in time.
    bool run_job(const std::shared_ptr<RecordingApp>& app, emu::Location at, Result<FlashResult>& out,
                 const std::function<void()>& while_running = {}) {
        auto job = std::async(std::launch::async, [&, app, at] {
            return run_flash_job(app, path_, cancel_, {.allow_flashboot = true}, at.bus, at.address);
        });
        if (while_running) while_running();
        if (job.wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
            cancel_->set();  // lets it end before the process does
            return false;
        }
        out = job.get();
        return true;
    }

    // The hooks of the devices use these, so they outlive the testbed.
    CancelFlagPtr cancel_ = std::make_shared<CancelFlag>();
    std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
    std::atomic<std::size_t> seen_{0};
    std::atomic<std::size_t> events_at_hit_{SIZE_MAX}, log_at_hit_{SIZE_MAX};
    std::string path_;
    emu::Testbed bed_;
};

TEST_P(FlashFaults, EndsWithItsTextAndTheNextFlashSucceeds) {
    const Case c = GetParam();
    const Step& step = plan()[c.step];
    const Expected want = expected_of(c);

    emu::BootLoaderConfig boot_config;
    emu::Fault fault{step.kind, "", step.index, 1, emu::FaultAction::Stall, {}};
    bool armed = true;
    switch (c.hit) {
        case Hit::Stall: break;
        case Hit::NoAnswer: fault.action = emu::FaultAction::NoAnswer; break;
        case Hit::Unplug: fault.action = emu::FaultAction::Unplug; break;
        case Hit::Short:
            fault.action = emu::FaultAction::Short;
            fault.length = step.kind == TransferKind::FlagReply ? 11 : 8;
            break;
        case Hit::BadAck:
            boot_config.ack_faults.push_back({step.section, step.arrival, 0x0A, 256});
            armed = false;
            break;
        case Hit::Cancel: armed = false; break;
    }
    emu::ControllerConfig controller_config = quick_controller(boot_config);
    if (armed && step.on_controller()) controller_config.faults.push_back(fault);
    if (armed && !step.on_controller()) {
        boot_config.faults.push_back(fault);
        controller_config.reset.boot = std::make_shared<const emu::BootLoaderConfig>(boot_config);
    }
    const emu::Location at{1, 5};
    auto controller = bed_.add_controller(controller_config, at);
    const auto& app = app_;
    auto& events_at_hit = events_at_hit_;
    auto& log_at_hit = log_at_hit_;

    // The hook sees each transfer before the job gets its answer: the events
    // sent so far, and where in the device's log the hit transfer stands.
    const auto hook_for = [this, &step, c](emu::Device& device) {
        device.set_transfer_hook([this, &step, c, dev = &device](const emu::TransferRecord& r) {
            if (r.kind != step.kind) return;
            if (seen_.fetch_add(1) != step.index) return;
            events_at_hit_ = app_->events().size();
            log_at_hit_ = dev->transfers().size() - 1;
            if (c.hit == Hit::Cancel) cancel_->set();
        });
    };
    if (step.on_controller()) hook_for(*controller);

    Result<FlashResult> result = fail("not run");
    std::shared_ptr<emu::BootLoader> boot;
    bool hooked_in_time = true;
    const bool ended = run_job(app, at, result, [&] {
        if (step.on_controller()) return;
        // The boot loader exists from the reset on, before it is on the bus.
        if (!emu::Testbed::wait_until([&] { return controller->boot_loader() != nullptr; }, emu::Millis(5000))) return;
        boot = controller->boot_loader();
        hook_for(*boot);
        hooked_in_time = boot->transfers().empty();
    });
    ASSERT_TRUE(ended) << "the job did not end";
    ASSERT_TRUE(hooked_in_time);
    if (!boot) boot = controller->boot_loader();

    // The text.
    if (want.success) {
        ASSERT_TRUE(result) << result.error();
        const auto lines = app->log_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Firmware upload complete - chip rebooting");
        if (!want.finish_line.empty()) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), want.finish_line), lines.end()) << want.finish_line;
        }
    } else {
        ASSERT_FALSE(result) << "the flash succeeded";
        EXPECT_EQ(result.error(), want.error);
    }

    // Nothing after the failing transfer: no event, and no transfer but the
    // reply read without a check.
    const bool hit_reached = events_at_hit != SIZE_MAX;
    if (!(step.kind == TransferKind::ResetReply && c.hit != Hit::Cancel)) {
        ASSERT_TRUE(hit_reached) << "the hit transfer never came";
    }
    if (!want.success && hit_reached) {
        const auto events = app->events();
        if (c.hit != Hit::Cancel) {
            const std::size_t allowed = want.event_after.empty() ? 0 : 1;
            EXPECT_EQ(events.size(), events_at_hit.load() + allowed)
                << "events after the failure, the last: " << (events.empty() ? "" : events.back().payload.dump());
            if (allowed == 1 && !events.empty()) {
                EXPECT_EQ(events.back().payload.at("msg"), want.event_after);
            }
        } else {
            std::size_t progress = 0;
            for (std::size_t i = events_at_hit; i < events.size(); ++i) {
                const Event& e = events[i];
                if (e.name == "flash-progress") ++progress;
                if (e.name == "flash-log") {
                    EXPECT_FALSE(e.payload.at("msg").get<std::string>().starts_with("-> "))
                        << "a frame after the cancel: " << e.payload.dump();
                }
            }
            EXPECT_LE(progress, 1u);
        }
        if (boot && !step.on_controller()) {
            const auto log = boot->transfers();
            std::size_t after = 0;
            for (std::size_t i = log_at_hit + 1; i < log.size(); ++i) after += is_flash_transfer(log[i].kind);
            EXPECT_EQ(after, want.transfers_after);
        }
    }
    if (boot && step.on_controller() && c.hit == Hit::Cancel) {
        for (const auto& r : boot->transfers()) EXPECT_FALSE(is_flash_transfer(r.kind)) << "sent after the cancel";
    }

    // Every device the job opened is closed again.
    EXPECT_EQ(open_device_nodes(bed_.root_dir()), std::vector<std::string>{});

    // A fresh controller flashes cleanly afterwards, in the same process.
    for (const auto& device : bed_.devices()) bed_.unplug(device);
    const emu::Location fresh_at{1, 30};
    auto fresh = bed_.add_controller(quick_controller({}), fresh_at);
    auto fresh_app = std::make_shared<RecordingApp>();
    cancel_->clear();  // as flash_mva does before every job
    Result<FlashResult> again = fail("not run");
    ASSERT_TRUE(run_job(fresh_app, fresh_at, again)) << "the next job did not end";
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->wrote_flashboot && again->wrote_code && again->wrote_const && again->wrote_config);
    ASSERT_NE(fresh->boot_loader(), nullptr);
    EXPECT_TRUE(fresh->boot_loader()->state().finished);
}

INSTANTIATE_TEST_SUITE_P(EveryTransfer, FlashFaults, ::testing::ValuesIn(all_cases()), case_name);

// The plan the cases are built on is the flash that really happens.
TEST(FlashFaultPlan, IsWhatACleanFlashSends) {
    ASSERT_TRUE(emu::in_emulated_environment());
    emu::Testbed bed;
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = format("{}/flash-plan-{}.mva", tmp ? tmp : "/tmp", ::getpid());
    const Bytes image = build_image(kShape);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                static_cast<std::streamsize>(image.size()));
    auto controller = bed.add_controller(quick_controller({}), {1, 5});
    auto result = run_flash_job(nullptr, path, std::make_shared<CancelFlag>(), {.allow_flashboot = true}, 1, 5);
    std::remove(path.c_str());
    ASSERT_TRUE(result) << result.error();

    std::vector<std::string> sent, planned;
    const auto text = [](TransferKind k, const std::string& tag) {
        return std::string(emu::transfer_kind_name(k)) + (tag.empty() ? "" : " " + tag);
    };
    for (const auto& r : controller->transfers()) {
        if (r.kind == TransferKind::ResetRequest || r.kind == TransferKind::ResetReply) sent.push_back(text(r.kind, ""));
    }
    for (const auto& r : controller->boot_loader()->transfers()) {
        if (is_flash_transfer(r.kind)) sent.push_back(text(r.kind, r.tag));
    }
    for (const Step& s : plan()) planned.push_back(text(s.kind, s.tag));
    EXPECT_EQ(sent, planned);
}

}  // namespace
}  // namespace tonvexa
