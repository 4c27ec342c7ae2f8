// The USB layer's waits of 1.5 s and more: the 2000 ms request time-out and
// the boot-loader wait's age rule and deadline.
#include <chrono>

#include <gtest/gtest.h>

#include "emulated_bus.hpp"
#include "usb/boot.hpp"
#include "usb/monitor.hpp"
#include "usb/open_device.hpp"

namespace tonvexa::usbtest {
namespace {

using Clock = std::chrono::steady_clock;

emu::ControllerConfig quiet_controller() {
    emu::ControllerConfig c;
    c.hidraw = false;
    return c;
}

using UsbSlowTimeout = EmulatedBus;

TEST_F(UsbSlowTimeout, UnansweredRequestTimesOutAfter2000ms) {
    emu::ControllerConfig config = quiet_controller();
    config.faults = {emu::Fault{emu::TransferKind::GetReport, "", 0, 1, emu::FaultAction::NoAnswer}};
    bed_.add_controller(config, {1, 5});
    auto dev = open_usb_device(1, 5, DeviceKind::Any);
    ASSERT_TRUE(dev) << dev.error();
    const auto start = Clock::now();
    EXPECT_EQ(error_of(control_get_report(*dev, 1, 64)), "Operation timed out");
    EXPECT_GE(Clock::now() - start, 1990ms);
    EXPECT_TRUE(control_get_report(*dev, 1, 64)) << "the device stays usable";
}

TEST_F(UsbSlowTimeout, UnansweredMonitorReply) {
    emu::ControllerConfig config = quiet_controller();
    config.faults = {emu::Fault{emu::TransferKind::MonitorReply, "", 0, 1, emu::FaultAction::NoAnswer}};
    bed_.add_controller(config, {1, 5});
    EXPECT_EQ(error_of(read_monitor_levels(1, 5)), "Operation timed out");
}

using UsbSlowBootWait = EmulatedBus;

TEST_F(UsbSlowBootWait, KnownLocationIsTakenAfterOneAndAHalfSeconds) {
    auto ctrl = bed_.add_controller(quiet_controller(), {1, 5});
    auto boot = std::make_shared<emu::BootLoader>();
    bed_.reenumerate(ctrl, boot, 50ms, 150ms, emu::Reappear::SameAddress);
    const auto start = Clock::now();
    auto found = wait_for_boot_device({"1:5"}, 9000);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ(location_text((*found)->bus, (*found)->address), "1:5");
    EXPECT_EQ((*found)->vendor_id, 0x0000);
    EXPECT_EQ((*found)->product_id, 0x2244);
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 9000ms) << "taken by the age rule, not at the deadline";
}

TEST_F(UsbSlowBootWait, VanishedBootLoaderIsReturnedAtTheDeadline) {
    auto boot = bed_.add_boot_loader({}, {1, 7});
    bed_.unplug_after(800ms, boot);
    const auto start = Clock::now();
    auto found = wait_for_boot_device({"1:7"}, 1300);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value()) << "remembered from the passes before it left";
    EXPECT_EQ(location_text((*found)->bus, (*found)->address), "1:7");
    EXPECT_EQ((*found)->product, "Arvello USB Boot");
    EXPECT_GE(took, 1300ms);
    EXPECT_TRUE(bed_.devices().empty());
}

TEST_F(UsbSlowBootWait, NothingBeforeTheDeadlineGivesNone) {
    bed_.add_controller(quiet_controller(), {1, 5});
    const auto start = Clock::now();
    auto found = wait_for_boot_device({"1:5"}, 1000);
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(found->has_value());
    EXPECT_GE(Clock::now() - start, 1000ms);
}

}  // namespace
}  // namespace tonvexa::usbtest
