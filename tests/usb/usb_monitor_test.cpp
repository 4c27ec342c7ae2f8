// One monitor reading through real libusb against the emulated controller.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "emulated_bus.hpp"
#include "usb/monitor.hpp"

namespace tonvexa::usbtest {
namespace {

using emu::ControllerConfig;
using emu::MonitorWords;
using emu::TransferKind;

using UsbMonitor = EmulatedBus;

ControllerConfig monitored(bool kernel_driver = false) {
    ControllerConfig c;
    c.hidraw = false;
    c.kernel_driver = kernel_driver;
    return c;
}

// Runs one reading and returns it with what it wrote to standard output.
std::pair<Result<MonitorData>, std::string> reading(std::uint8_t bus, std::uint8_t address) {
    testing::internal::CaptureStdout();
    Result<MonitorData> r = read_monitor_levels(bus, address);
    return {std::move(r), testing::internal::GetCapturedStdout()};
}

TEST_F(UsbMonitor, WordsToLevels) {
    auto ctrl = bed_.add_controller(monitored(), {1, 5});
    struct Case {
        const char* name;
        MonitorWords words;
        std::array<float, 7> levels;  // NaN: compare by near
        float comp;
        bool peak;
    };
    const float m100 = -100.0f;
    const Case cases[] = {
        {"all zero", {{0, 0, 0, 0, 0, 0, 0}, 0}, {m100, m100, m100, m100, m100, m100, m100}, 100.0f, false},
        {"out_l full scale", {{0, 0, 8388607, 0, 0, 0, 0}, 0}, {m100, m100, 0.0f, m100, m100, m100, m100}, 100.0f, true},
        {"in_l full scale only", {{8388607, 0, 0, 0, 0, 0, 0}, 0}, {0.0f, m100, m100, m100, m100, m100, m100}, 100.0f, false},
        {"half and one", {{4194304, 1, 0, 0, 0, 0, 4194304}, 0},
         {-6.0206f, -138.4738f, m100, m100, m100, m100, -6.0206f}, 100.0f, false},
        {"every output", {{1, 2, 3, 4, 5, 6, 8388607}, 0},
         {monitor_level_db(1), monitor_level_db(2), monitor_level_db(3), monitor_level_db(4), monitor_level_db(5),
          monitor_level_db(6), 0.0f},
         100.0f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctrl->set_monitor_words(c.words);
        auto [r, out] = reading(1, 5);
        ASSERT_TRUE(r) << r.error();
        const float got[7] = {r->in_l, r->in_r, r->out_l, r->out_r, r->out_sub, r->out_cen, r->out_mon};
        for (std::size_t i = 0; i < 7; ++i) EXPECT_NEAR(got[i], c.levels[i], 0.001f) << "level " << i;
        EXPECT_EQ(r->comp_reduction, c.comp);
        EXPECT_EQ(r->peak, c.peak);
        EXPECT_EQ(out, "") << "a zero gate word prints nothing";
    }
}

TEST_F(UsbMonitor, GateWordLineAndCompression) {
    auto ctrl = bed_.add_controller(monitored(), {1, 5});
    struct Case { std::int32_t gate; std::string line; float comp; bool negative_zero; };
    const Case cases[] = {
        {-1, "gate_state_raw = -1\n", 0.0f, false},
        {1, "gate_state_raw = 1\n", 186.6386f, false},
        {2147483647, "gate_state_raw = 2147483647\n", 0.0f, true},
        {std::numeric_limits<std::int32_t>::min(), "gate_state_raw = -2147483648\n", 0.0f, false},
        {0, "", 100.0f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gate);
        ctrl->set_monitor_words(MonitorWords{{}, c.gate});
        auto [r, out] = reading(1, 5);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(out, c.line);
        EXPECT_NEAR(r->comp_reduction, c.comp, 0.001f);
        EXPECT_EQ(std::signbit(r->comp_reduction), c.negative_zero);
    }
}

TEST_F(UsbMonitor, RequestAndReplyOnTheWire) {
    auto ctrl = bed_.add_controller(monitored(), {1, 5});
    ASSERT_TRUE(read_monitor_levels(1, 5));
    std::vector<emu::TransferRecord> exchange;
    for (const auto& t : ctrl->transfers()) {
        if (t.kind == TransferKind::MonitorRequest || t.kind == TransferKind::MonitorReply) exchange.push_back(t);
    }
    ASSERT_EQ(exchange.size(), 2u);
    EXPECT_EQ(exchange[0].kind, TransferKind::MonitorRequest);
    EXPECT_EQ(exchange[0].setup.request_type, 0x21);
    EXPECT_EQ(exchange[0].setup.request, 0x09);
    EXPECT_EQ(exchange[0].setup.value, 0x0200);
    EXPECT_EQ(exchange[0].setup.index, 0);
    EXPECT_EQ(exchange[0].out, (Bytes{0xA5, 0x5A, 0xF8, 0x00, 0x16}));
    EXPECT_EQ(exchange[1].kind, TransferKind::MonitorReply);
    EXPECT_EQ(exchange[1].setup.request_type, 0xA1);
    EXPECT_EQ(exchange[1].setup.value, 0x0100);
    EXPECT_EQ(exchange[1].setup.length, 256);
}

TEST_F(UsbMonitor, FailuresAndTheDeviceIsClosedOnEveryPath) {
    // A bound kernel driver shows whether the reading gave the interface
    // back: it is re-attached only when the device was released.
    auto ctrl = bed_.add_controller(monitored(true), {1, 5});
    bed_.add_boot_loader({}, {1, 7});
    struct Case { const char* name; std::function<void()> arrange; std::uint8_t address; std::string error; };
    const Case cases[] = {
        {"reply of 36 bytes", [&] { ctrl->set_monitor({MonitorWords{{8388607}, 1}, 36}); }, 5,
         "Invalid monitor response"},
        {"wrong header", [&] { ctrl->set_monitor({MonitorWords{}, 256, {0xA5, 0x5A, 0xF9}}); }, 5,
         "Invalid monitor response"},
        {"request stalls",
         [&] {
             ctrl->set_monitor({});
             ctrl->add_fault({TransferKind::MonitorRequest, "", 0, 1, emu::FaultAction::Stall});
         },
         5, "Pipe error"},
        {"reply stalls",
         [&] {
             ctrl->clear_faults();
             ctrl->add_fault({TransferKind::MonitorReply, "", 0, 1, emu::FaultAction::Stall});
         },
         5, "Pipe error"},
        {"boot loader at the location", [&] { ctrl->clear_faults(); }, 7,
         "sai loại thiết bị: Arvello USB Boot 0000:2244 (cần Sdk). SDK = 8888:*, Boot = 0000:2244."},
        {"nothing at the location", [] {}, 12, "không tìm thấy thiết bị tại bus 1 address 12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto [r, out] = reading(1, c.address);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(out, "") << "no line for a refused reply";
        EXPECT_TRUE(ctrl->kernel_driver_bound(0));
    }
    // The reply of 37 bytes is the shortest one accepted.
    ctrl->set_monitor({MonitorWords{{0, 0, 8388607}}, 37});
    auto ok = read_monitor_levels(1, 5);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(ok->peak);
    EXPECT_TRUE(ctrl->kernel_driver_bound(0));
}

}  // namespace
}  // namespace tonvexa::usbtest
