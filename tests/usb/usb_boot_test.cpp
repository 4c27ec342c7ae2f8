// The reset-to-boot exchange and the wait for the boot loader, through real
// libusb against the emulated bus (the waits of a second or less).
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emulated_bus.hpp"
#include "usb/boot.hpp"
#include "usb/open_device.hpp"

namespace tonvexa::usbtest {
namespace {

using emu::ControllerConfig;
using emu::TransferKind;
using Clock = std::chrono::steady_clock;

ControllerConfig quiet_controller() {
    ControllerConfig c;
    c.hidraw = false;
    return c;
}

std::optional<emu::TransferRecord> first_of(const emu::Device& device, TransferKind kind) {
    for (const auto& t : device.transfers()) {
        if (t.kind == kind) return t;
    }
    return std::nullopt;
}

// ---- the exchange ----

using UsbResetExchange = EmulatedBus;

TEST_F(UsbResetExchange, PayloadLengths) {
    struct Case { std::size_t asked; std::size_t n; };
    const Case cases[] = {{0, 256}, {10, 10}, {4096, 4096}, {5000, 4096}, {1, 1}};
    std::uint8_t address = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        ControllerConfig config = quiet_controller();
        config.reset.reappear = emu::Reappear::Never;
        const std::uint8_t at = address++;
        auto ctrl = bed_.add_controller(config, {1, at});
        ASSERT_TRUE(wait_for_location({1, at}));
        auto dev = open_usb_device(1, at, DeviceKind::Sdk);
        ASSERT_TRUE(dev) << dev.error();
        const ResetToBootResult r = request_reset_to_boot(*dev, c.asked);
        EXPECT_EQ(r.sent_len, c.n);
        EXPECT_TRUE(r.set_ok);
        EXPECT_EQ(r.set_err, std::nullopt);
        EXPECT_TRUE(r.get_ok);
        EXPECT_EQ(r.get_err, std::nullopt);
        EXPECT_TRUE(r.ack);
        ASSERT_EQ(r.resp_head.size(), std::min<std::size_t>(16, c.n));
        EXPECT_EQ(r.resp_head[0], 0x55);

        auto request = first_of(*ctrl, TransferKind::ResetRequest);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->setup.request_type, 0x21);
        EXPECT_EQ(request->setup.request, 0x09);
        EXPECT_EQ(request->setup.value, 0x0300);
        EXPECT_EQ(request->setup.length, c.n);
        Bytes expected(c.n, 0);
        expected[0] = 0xAA;
        EXPECT_EQ(request->out, expected);
        auto reply = first_of(*ctrl, TransferKind::ResetReply);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->setup.request_type, 0xA1);
        EXPECT_EQ(reply->setup.value, 0x0300);
        EXPECT_EQ(reply->setup.length, c.n);
    }
}

TEST_F(UsbResetExchange, ReplyOutcomes) {
    // Controllers that do not re-enumerate, each with another answer.
    ControllerConfig no_ack = quiet_controller();
    no_ack.reset.ack = false;
    no_ack.reset.reappear = emu::Reappear::Never;
    ControllerConfig three = quiet_controller();
    three.reset.respond = false;
    three.feature_report = Bytes{0x55, 1, 2};
    ControllerConfig empty = quiet_controller();
    empty.reset.respond = false;
    empty.feature_report = Bytes{};
    ControllerConfig get_fails = quiet_controller();
    get_fails.reset.reappear = emu::Reappear::Never;
    get_fails.faults = {emu::Fault{TransferKind::ResetReply, "", 0, 1, emu::FaultAction::Stall}};
    ControllerConfig set_fails = quiet_controller();
    set_fails.reset.respond = false;
    set_fails.feature_report = Bytes{0x55};
    set_fails.faults = {emu::Fault{TransferKind::ResetRequest, "", 0, 1, emu::FaultAction::Stall}};

    struct Case { const char* name; ControllerConfig config; ResetToBootResult expected; };
    const Case cases[] = {
        {"no acknowledgement", no_ack, {256, true, std::nullopt, true, std::nullopt, Bytes(16, 0), false}},
        {"three-byte reply", three, {256, true, std::nullopt, true, std::nullopt, Bytes{0x55, 1, 2}, true}},
        {"empty reply", empty, {256, true, std::nullopt, true, std::nullopt, Bytes{}, false}},
        {"GET_REPORT fails", get_fails, {256, true, std::nullopt, false, "Pipe error", Bytes(16, 0), false}},
        {"SET_REPORT fails, GET_REPORT still asked", set_fails,
         {256, false, "Pipe error", true, std::nullopt, Bytes{0x55}, true}},
    };
    std::uint8_t address = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint8_t at = address++;
        bed_.add_controller(c.config, {1, at});
        ASSERT_TRUE(wait_for_location({1, at}));
        auto dev = open_usb_device(1, at, DeviceKind::Sdk);
        ASSERT_TRUE(dev) << dev.error();
        EXPECT_EQ(request_reset_to_boot(*dev, 0), c.expected);
    }
}

// ---- the wait ----

using UsbBootWait = EmulatedBus;

TEST_F(UsbBootWait, NewLocationIsTakenAtOnce) {
    auto ctrl = bed_.add_controller(quiet_controller(), {1, 5});
    auto boot = std::make_shared<emu::BootLoader>();
    bed_.reenumerate(ctrl, boot, 50ms, 150ms, emu::Reappear::NewAddress, 9);
    const auto start = Clock::now();
    auto found = wait_for_boot_device({"1:5"}, 9000);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ(location_text((*found)->bus, (*found)->address), "1:9");
    EXPECT_EQ((*found)->product, "Arvello USB Boot");
    EXPECT_GE(took, 400ms);
    // Waiting for the 1.5 s age would return 1.5 s after the pass that first
    // saw it (at 400 ms the earliest): anything below 1.9 s did not wait.
    EXPECT_LT(took, 1900ms) << "a new location does not wait for the 1.5 s age";
}

TEST_F(UsbBootWait, TimeOutZeroMakesOnePass) {
    bed_.add_controller(quiet_controller(), {1, 5});
    struct Case { const char* name; std::vector<std::string> known; std::optional<std::string> answer; };
    {
        SCOPED_TRACE("no boot loader");
        const auto start = Clock::now();
        auto found = wait_for_boot_device({}, 0);
        ASSERT_TRUE(found) << found.error();
        EXPECT_FALSE(found->has_value());
        EXPECT_GE(Clock::now() - start, 400ms);
    }
    bed_.add_boot_loader({}, {1, 7});
    ASSERT_TRUE(wait_for_location({1, 7}));
    const Case cases[] = {
        {"new boot loader", {"1:5"}, "1:7"},
        {"empty known list", {}, "1:7"},
        {"known boot loader, the remembered record", {"1:7"}, "1:7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        auto found = wait_for_boot_device(c.known, 0);
        ASSERT_TRUE(found) << found.error();
        ASSERT_TRUE(found->has_value());
        EXPECT_EQ(location_text((*found)->bus, (*found)->address), *c.answer);
        EXPECT_GE(Clock::now() - start, 400ms);
    }
}

TEST_F(UsbBootWait, KnownEntriesAreExactTexts) {
    // Two boot loaders. The first one in libusb's order is always known; the
    // second is the answer exactly when the entry fails to match it.
    bed_.add_boot_loader({}, {1, 7});
    bed_.add_boot_loader({}, {1, 8});
    const auto order = libusb_order();
    ASSERT_EQ(order.size(), 2u);
    const std::string first = order[0];
    const std::string second = order[1];
    const std::string bus_address = second;  // "1:7" or "1:8"
    struct Case { std::string entry; std::string answer; };
    const Case cases[] = {
        {bus_address, first},
        {"0" + bus_address, second},
        {bus_address + " ", second},
        {" " + bus_address, second},
        {"1:0" + bus_address.substr(2), second},
        {"", second},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("entry '" + c.entry + "'");
        auto found = wait_for_boot_device({first, c.entry}, 0);
        ASSERT_TRUE(found) << found.error();
        ASSERT_TRUE(found->has_value());
        EXPECT_EQ(location_text((*found)->bus, (*found)->address), c.answer);
    }
}

TEST_F(UsbBootWait, TwoNewBootLoadersGiveTheFirstInListOrder) {
    bed_.add_boot_loader({}, {1, 7});
    bed_.add_boot_loader({}, {1, 8});
    bed_.add_controller(quiet_controller(), {1, 5});
    const auto order = libusb_order();
    std::vector<std::string> boots;
    for (const auto& loc : order) {
        if (loc != "1:5") boots.push_back(loc);
    }
    ASSERT_EQ(boots.size(), 2u);
    for (const std::vector<std::string>& known : {std::vector<std::string>{}, std::vector<std::string>{"1:5"}}) {
        auto found = wait_for_boot_device(known, 5000);
        ASSERT_TRUE(found) << found.error();
        ASSERT_TRUE(found->has_value());
        EXPECT_EQ(location_text((*found)->bus, (*found)->address), boots[0]);
    }
}

TEST_F(UsbBootWait, BootLoaderAttachedBeforeIsPassedOver) {
    // Another controller's boot loader sits at 1:8 all along; ours arrives
    // at 1:9 well after the first pass, which saw only the other one.
    bed_.add_boot_loader({}, {1, 8});
    auto ctrl = bed_.add_controller(quiet_controller(), {1, 5});
    ASSERT_TRUE(wait_for_location({1, 8}));
    {
        SCOPED_TRACE("only the other one, time-out 0");
        auto found = wait_for_boot_device({"1:5"}, 0, {"1:8"});
        ASSERT_TRUE(found) << found.error();
        EXPECT_FALSE(found->has_value());
    }
    auto ours = std::make_shared<emu::BootLoader>();
    bed_.reenumerate(ctrl, ours, 50ms, 700ms, emu::Reappear::NewAddress, 9);
    auto found = wait_for_boot_device({"1:5"}, 9000, {"1:8"});
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ(location_text((*found)->bus, (*found)->address), "1:9");
}

TEST_F(UsbBootWait, ResetThenWaitAsTheFlashJobDoes) {
    ControllerConfig config = quiet_controller();
    config.reset.leave_after = 50ms;
    config.reset.appear_after = 200ms;
    auto ctrl = bed_.add_controller(config, {1, 5});
    {
        auto dev = open_usb_device(1, 5, DeviceKind::Sdk);
        ASSERT_TRUE(dev) << dev.error();
        const ResetToBootResult r = request_reset_to_boot(*dev, 256);
        EXPECT_TRUE(r.ack);
    }
    auto found = wait_for_boot_device({"1:5"}, 9000);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    const auto boot_at = bed_.location_of(*ctrl->boot_loader());
    ASSERT_TRUE(boot_at);
    EXPECT_EQ(location_text((*found)->bus, (*found)->address), where(*boot_at));
    EXPECT_NE(where(*boot_at), "1:5");
    auto boot = open_usb_device((*found)->bus, (*found)->address, DeviceKind::Boot);
    EXPECT_TRUE(boot) << boot.error();
}

}  // namespace
}  // namespace tonvexa::usbtest
