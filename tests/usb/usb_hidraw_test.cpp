// The HID class requests through the kernel HID driver's hidraw node, and
// one exchange per device at a time, through real libusb against the
// emulated bus.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "emulated_bus.hpp"
#include "usb/device_turn.hpp"
#include "usb/hidraw.hpp"
#include "usb/monitor.hpp"
#include "usb/open_device.hpp"

namespace tonvexa::usbtest {
namespace {

using emu::ControllerConfig;

// The report requests (GET_REPORT / SET_REPORT of every kind) a device saw,
// as (request, wValue, wIndex, wLength, data out).
using Wire = std::tuple<std::uint8_t, std::uint16_t, std::uint16_t, std::uint16_t, Bytes>;
std::vector<Wire> report_wire(const emu::Device& device) {
    std::vector<Wire> out;
    for (const auto& t : device.transfers()) {
        if (t.setup.request_type != 0xA1 && t.setup.request_type != 0x21) continue;
        out.emplace_back(t.setup.request, t.setup.value, t.setup.index, t.setup.length, t.out);
    }
    return out;
}

using UsbHidraw = EmulatedBus;

TEST_F(UsbHidraw, NodeBelongsToTheHidInterfaceOfThatDevice) {
    ControllerConfig bound;
    bound.kernel_driver = true;
    bound.interfaces = {{0, 0, 0xFF, 0, 0, 0}, {1, 0, 3, 0, 0, 1}};  // HID on interface 1
    ControllerConfig plain;
    plain.hidraw = false;
    bed_.add_controller(bound, {1, 5});
    bed_.add_controller(plain, {1, 6});
    bed_.add_controller(bound, {2, 5});
    const auto on_1_5 = find_hidraw_node(1, 5, 1);
    const auto on_2_5 = find_hidraw_node(2, 5, 1);
    ASSERT_TRUE(on_1_5);
    ASSERT_TRUE(on_2_5);
    EXPECT_TRUE(on_1_5->starts_with("/dev/hidraw")) << *on_1_5;
    EXPECT_NE(*on_1_5, *on_2_5) << "each device has its own node";
    EXPECT_FALSE(find_hidraw_node(1, 5, 0)) << "interface 0 is no HID interface";
    EXPECT_FALSE(find_hidraw_node(1, 6, 0)) << "no hidraw node there";
    EXPECT_FALSE(find_hidraw_node(1, 7, 0)) << "nothing at that location";
}

TEST_F(UsbHidraw, OpenLeavesTheDriverBoundAndClaimsNothing) {
    ControllerConfig config;
    config.kernel_driver = true;
    config.monitor.words.levels[2] = 8388607;
    auto ctrl = bed_.add_controller(config, {1, 5});
    {
        auto device = open_usb_device(1, 5, DeviceKind::Sdk);
        ASSERT_TRUE(device) << device.error();
        EXPECT_GE(device->hidraw_fd(), 0);
        EXPECT_FALSE(device->claimed());
        EXPECT_EQ(device->interface(), 0);
    }
    for (int i = 0; i < 3; ++i) {
        auto reading = read_monitor_levels(1, 5);
        ASSERT_TRUE(reading) << reading.error();
        EXPECT_EQ(reading->out_l, 0.0f);
    }
    const auto stats = ctrl->stats();
    EXPECT_EQ(stats.detaches, 0u);
    EXPECT_EQ(stats.attaches, 0u);
    EXPECT_TRUE(stats.claims.empty());
    EXPECT_TRUE(ctrl->kernel_driver_bound(0));
    EXPECT_TRUE(emu::Testbed::wait_until(
        [&] {
            const auto now = ctrl->stats();
            return now.closes == now.opens;
        },
        2000ms))
        << "every node opened was closed again";
}

// The same calls through the hidraw node and over the control pipe give the
// same results and texts, and put the same requests on the wire.
TEST_F(UsbHidraw, SameAnswersAndWireRequestsAsTheControlPipe) {
    struct Path {
        const char* name;
        bool kernel_driver;
        bool hidraw;
        emu::Location at;
    };
    const Path paths[] = {{"hidraw", true, true, {1, 5}}, {"control pipe", false, false, {1, 6}}};
    std::vector<std::shared_ptr<emu::Controller>> ctrls;
    for (const Path& p : paths) {
        ControllerConfig c;
        c.kernel_driver = p.kernel_driver;
        c.hidraw = p.hidraw;
        c.hidraw_timeout = 300ms;
        c.input_report = Bytes{9, 8, 7, 6, 5};
        c.report_descriptor = emu::default_report_descriptor();
        c.report_descriptor.resize(600, 0xC0);
        emu::Fault stall;
        stall.kind = emu::TransferKind::GetReport;
        stall.index = 3;
        c.faults.push_back(stall);
        emu::Fault silent = stall;
        silent.index = 5;
        silent.action = emu::FaultAction::NoAnswer;
        c.faults.push_back(silent);
        ctrls.push_back(bed_.add_controller(c, p.at));
    }
    auto run = [](const emu::Location& at) {
        std::vector<std::string> out;
        auto text = [&](const auto& r) {
            if (!r) return "err " + r.error();
            if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, Bytes>) {
                return "bytes " + hex_text(*r);
            } else {
                return "sent " + std::to_string(*r);
            }
        };
        auto device = open_usb_device(at.bus, at.address, DeviceKind::Any);
        if (!device) return std::vector<std::string>{"open " + device.error()};
        out.push_back(text(control_get_report(*device, 1, 1)));
        out.push_back(text(control_get_report(*device, 3, 4096)));
        out.push_back(text(control_set_report(*device, 3, Bytes{1, 2, 3, 0, 0, 0, 0, 0})));
        out.push_back(text(control_get_report(*device, 3, 8)));
        out.push_back(text(control_get_report(*device, 3, 4)));  // stalls
        out.push_back(text(control_get_report(*device, 1, 3)));  // usable after the stall
        out.push_back(text(control_set_report(*device, 2, Bytes{0xA5, 0x5A, 0xF8, 0x00, 0x16})));
        out.push_back(text(control_get_report(*device, 1, 256)));  // the monitor reply
        out.push_back(text(control_get_report(*device, 1, 8)));    // never answered
        out.push_back(text(control_get_report_descriptor(*device)));
        return out;
    };
    const auto through_hidraw = run(paths[0].at);
    const auto over_the_pipe = run(paths[1].at);
    EXPECT_EQ(through_hidraw, over_the_pipe);
    ASSERT_EQ(over_the_pipe.size(), 10u);
    EXPECT_EQ(over_the_pipe[0], "bytes 09");
    EXPECT_EQ(over_the_pipe[2], "sent 8");
    EXPECT_EQ(over_the_pipe[3], "bytes 01 02 03 00 00 00 00 00");
    EXPECT_EQ(over_the_pipe[4], "err Pipe error");
    EXPECT_EQ(over_the_pipe[5], "bytes 09 08 07");
    EXPECT_EQ(over_the_pipe[8], "err Operation timed out");
    EXPECT_EQ(over_the_pipe[9].size(), std::string("bytes ").size() + 512 * 3 - 1) << "cut to 512 bytes";
    EXPECT_EQ(report_wire(*ctrls[0]), report_wire(*ctrls[1]));
    EXPECT_EQ(ctrls[0]->stats().detaches, 0u);
}

// ---- one exchange per device at a time ----

TEST(DeviceTurn, OneHolderPerLocationOthersInParallel) {
    auto first = DeviceTurn::take(3, 7, 0ms);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(DeviceTurn::take(3, 8, 0ms)) << "another address";
    EXPECT_TRUE(DeviceTurn::take(4, 7, 0ms)) << "another bus";
    const auto busy = DeviceTurn::take(3, 7, 50ms);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "Resource busy");

    // A waiter gets the turn once the holder lets it go, and not before.
    std::atomic<bool> released{false};
    std::atomic<bool> got_it_early{false};
    std::thread waiter([&] {
        auto turn = DeviceTurn::take(3, 7, 10s);
        got_it_early = turn.has_value() && !released;
        EXPECT_TRUE(turn) << (turn ? "" : turn.error());
    });
    std::this_thread::sleep_for(50ms);
    released = true;
    first->release();
    waiter.join();
    EXPECT_FALSE(got_it_early);
    EXPECT_TRUE(DeviceTurn::take(3, 7, 0ms)) << "free again after the waiter's turn ended";
}

TEST_F(UsbHidraw, OverlappingReadingsOfOneControllerAllSucceed) {
    for (const bool hidraw : {true, false}) {
        SCOPED_TRACE(hidraw ? "through hidraw" : "over the control pipe, driver detached");
        ControllerConfig c;
        c.kernel_driver = true;
        c.hidraw = hidraw;
        c.monitor.words.levels[3] = 8388607;
        const emu::Location at{1, static_cast<std::uint8_t>(hidraw ? 5 : 6)};
        bed_.add_controller(c, at);
        std::atomic<int> good{0};
        std::vector<std::string> errors(20);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < errors.size(); ++i) {
            threads.emplace_back([&, i] {
                auto r = read_monitor_levels(at.bus, at.address);
                if (r && r->out_r == 0.0f) ++good;
                else errors[i] = r ? "wrong reading" : r.error();
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(good, 20) << ::testing::PrintToString(errors);
    }
}

}  // namespace
}  // namespace tonvexa::usbtest
