// Real libusb and hidapi against the emulated bus.
#include <gtest/gtest.h>
#include <libusb.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "emulator/testbed.hpp"

namespace tonvexa::emu {
namespace {

// Bound of the waits for a bus change: they end as soon as it is seen, and
// leave room for a loaded machine.
constexpr Millis kSettle{8000};

class LibusbOnTestbed : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(in_emulated_environment()) << "run under umockdev-wrapper"; }
    void TearDown() override {
        if (ctx_ != nullptr) libusb_exit(ctx_);
    }
    void start_libusb() { ASSERT_EQ(libusb_init(&ctx_), 0); }

    libusb_device* find(Location at) {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        libusb_device* hit = nullptr;
        for (ssize_t i = 0; i < n; ++i) {
            if (libusb_get_bus_number(list[i]) == at.bus && libusb_get_device_address(list[i]) == at.address) {
                hit = libusb_ref_device(list[i]);
            }
        }
        libusb_free_device_list(list, 1);
        return hit;
    }

    // Opens the device at `at`; null (with a test failure) when that fails.
    libusb_device_handle* open_at(Location at) {
        libusb_device* dev = find(at);
        EXPECT_NE(dev, nullptr);
        if (dev == nullptr) return nullptr;
        libusb_device_handle* h = nullptr;
        EXPECT_EQ(libusb_open(dev, &h), 0);
        libusb_unref_device(dev);
        return h;
    }

    bool listed(Location at) {
        libusb_device* d = find(at);
        if (d != nullptr) libusb_unref_device(d);
        return d != nullptr;
    }

    Testbed bed_;
    libusb_context* ctx_ = nullptr;
};

TEST_F(LibusbOnTestbed, EnumeratesOpensAndReadsAFeatureReport) {
    ControllerConfig config;
    config.product_id = 0x1234;
    config.feature_report = Bytes{1, 2, 3, 4, 5};
    auto ctrl = bed_.add_controller(config, {1, 7});
    start_libusb();

    libusb_device* dev = find({1, 7});
    ASSERT_NE(dev, nullptr);
    libusb_device_descriptor desc{};
    ASSERT_EQ(libusb_get_device_descriptor(dev, &desc), 0);
    EXPECT_EQ(desc.idVendor, 0x8888);
    EXPECT_EQ(desc.idProduct, 0x1234);

    libusb_device_handle* h = nullptr;
    ASSERT_EQ(libusb_open(dev, &h), 0);
    libusb_unref_device(dev);
    unsigned char text[255] = {};
    const int len = libusb_get_string_descriptor_ascii(h, desc.iProduct, text, sizeof(text) - 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), len > 0 ? len : 0), "Arvello DSP Controller");
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);

    unsigned char buf[256] = {};
    const int got = libusb_control_transfer(h, 0xA1, 0x01, 0x0300, 0, buf, sizeof(buf), 2000);
    ASSERT_EQ(got, 5);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 5), (std::vector<unsigned char>{1, 2, 3, 4, 5}));
    libusb_release_interface(h, 0);
    libusb_close(h);
    EXPECT_EQ(ctrl->count(TransferKind::GetReport), 1u);
}

// usbfs claims an interface on the fly for a class request; closing the
// handle must give the claim back, or the next opener gets I/O errors.
TEST_F(LibusbOnTestbed, ClosingReleasesWhatTheHandleHeld) {
    auto ctrl = bed_.add_controller({}, {1, 5});
    start_libusb();
    unsigned char buf[64];
    for (int round = 1; round <= 3; ++round) {
        libusb_device_handle* h = open_at({1, 5});
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(libusb_control_transfer(h, 0xA1, 0x01, 0x0300, 0, buf, 64, 2000), 64) << "round " << round;
        libusb_close(h);
        EXPECT_TRUE(Testbed::wait_until([&] { return ctrl->stats().closes == static_cast<std::size_t>(round); },
                                        kSettle));
    }
    EXPECT_EQ(ctrl->stats().opens, 3u);
}

// Input reports queued by the test reach an interrupt IN transfer; with
// none queued it times out like a device that has nothing to say.
TEST_F(LibusbOnTestbed, InterruptInDeliversQueuedReports) {
    ControllerConfig config;
    config.hidraw = false;
    auto ctrl = bed_.add_controller(config, {1, 5});
    start_libusb();
    libusb_device_handle* h = open_at({1, 5});
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    unsigned char buf[64] = {};
    int got = -1;
    EXPECT_EQ(libusb_interrupt_transfer(h, 0x81, buf, sizeof buf, &got, 100), LIBUSB_ERROR_TIMEOUT);
    ctrl->queue_input_report(Bytes{4, 5, 6});
    EXPECT_EQ(libusb_interrupt_transfer(h, 0x81, buf, sizeof buf, &got, 2000), 0);
    EXPECT_EQ(got, 3);
    EXPECT_EQ(buf[2], 6);
    libusb_release_interface(h, 0);
    libusb_close(h);
}

TEST_F(LibusbOnTestbed, StallTimeoutAndLateAnswer) {
    ControllerConfig config;
    config.faults = {Fault{TransferKind::GetReport, "", 0, 1, FaultAction::Stall},
                     Fault{TransferKind::GetReport, "", 2, 1, FaultAction::NoAnswer},
                     Fault{TransferKind::GetReport, "", 3, 1, FaultAction::Late, Millis(300)}};
    auto ctrl = bed_.add_controller(config, {1, 5});
    start_libusb();
    libusb_device_handle* h = open_at({1, 5});
    ASSERT_NE(h, nullptr);
    unsigned char buf[64];
    EXPECT_EQ(libusb_control_transfer(h, 0xA1, 0x01, 0x0300, 0, buf, 64, 2000), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(libusb_control_transfer(h, 0xA1, 0x01, 0x0300, 0, buf, 64, 2000), 64);  // usable after a stall
    EXPECT_EQ(libusb_control_transfer(h, 0xA1, 0x01, 0x0300, 0, buf, 64, 300), LIBUSB_ERROR_TIMEOUT);
    const auto t0 = Clock::now();
    EXPECT_EQ(libusb_control_transfer(h, 0xA1, 0x01, 0x0300, 0, buf, 64, 2000), 64);
    EXPECT_GE(Clock::now() - t0, Millis(300));
    libusb_close(h);
}

TEST_F(LibusbOnTestbed, OpenDeniedStillEnumerates) {
    ControllerConfig config;
    config.open_errno = EACCES;
    bed_.add_controller(config, {1, 9});
    start_libusb();
    libusb_device* dev = find({1, 9});
    ASSERT_NE(dev, nullptr);
    libusb_device_handle* h = nullptr;
    EXPECT_EQ(libusb_open(dev, &h), LIBUSB_ERROR_ACCESS);
    libusb_unref_device(dev);
}

TEST_F(LibusbOnTestbed, ResetToBootReenumeratesAtANewAddress) {
    ControllerConfig config;
    config.reset.leave_after = Millis(50);
    config.reset.appear_after = Millis(200);
    auto ctrl = bed_.add_controller(config, {1, 5});
    start_libusb();
    libusb_device_handle* h = open_at({1, 5});
    ASSERT_NE(h, nullptr);
    std::vector<unsigned char> req(256, 0);
    req[0] = 0xAA;
    EXPECT_EQ(libusb_control_transfer(h, 0x21, 0x09, 0x0300, 0, req.data(), 256, 2000), 256);
    std::vector<unsigned char> reply(256, 0xEE);
    EXPECT_EQ(libusb_control_transfer(h, 0xA1, 0x01, 0x0300, 0, reply.data(), 256, 2000), 256);
    EXPECT_EQ(reply[0], 0x55);
    ASSERT_TRUE(Testbed::wait_until([&] { return bed_.devices().empty(); }, kSettle));
    ASSERT_TRUE(Testbed::wait_until([&] { return !listed({1, 5}); }, kSettle));
    unsigned char buf[8];
    EXPECT_EQ(libusb_control_transfer(h, 0xA1, 0x01, 0x0300, 0, buf, 8, 2000), LIBUSB_ERROR_NO_DEVICE);
    libusb_close(h);
    libusb_device* boot = nullptr;
    ASSERT_TRUE(Testbed::wait_until([&] { return (boot = find({1, 6})) != nullptr; }, kSettle));
    libusb_device_descriptor desc{};
    libusb_get_device_descriptor(boot, &desc);
    EXPECT_EQ(desc.idVendor, 0x0000);
    EXPECT_EQ(desc.idProduct, 0x2244);
    libusb_unref_device(boot);
    EXPECT_EQ(ctrl->boot_loader(), bed_.last_boot_loader());
}

// After the boot loader's "upinfo" the chip reboots; with controller_returns
// the controller comes back in normal mode and can be reset again.
TEST_F(LibusbOnTestbed, ControllerReturnsAfterTheRebootAndResetsAgain) {
    ControllerConfig config;
    config.reset.leave_after = Millis(20);
    config.reset.appear_after = Millis(50);
    auto boot_config = std::make_shared<BootLoaderConfig>();
    boot_config->reboot_delay = Millis(20);
    boot_config->controller_returns = Millis(50);
    config.reset.boot = boot_config;
    auto ctrl = bed_.add_controller(config, {1, 5});
    start_libusb();
    std::vector<unsigned char> report(256, 0);
    auto reset = [&](Location at) {
        libusb_device_handle* h = open_at(at);
        if (h == nullptr) return;
        report.assign(256, 0);
        report[0] = 0xAA;
        EXPECT_EQ(libusb_control_transfer(h, 0x21, 0x09, 0x0300, 0, report.data(), 256, 2000), 256);
        libusb_close(h);
    };
    reset({1, 5});
    ASSERT_TRUE(Testbed::wait_until([&] { return listed({1, 6}); }, kSettle));
    libusb_device_handle* h = open_at({1, 6});
    ASSERT_NE(h, nullptr);
    report.assign(256, 0);
    std::memcpy(report.data(), "upinfo", 6);
    EXPECT_EQ(libusb_control_transfer(h, 0x21, 0x09, 0x0200, 0, report.data(), 256, 2000), 256);
    libusb_close(h);
    ASSERT_TRUE(ctrl->boot_loader()->state().finished);
    // The boot loader goes, the controller comes back at the next address.
    ASSERT_TRUE(Testbed::wait_until([&] { return listed({1, 7}) && !listed({1, 6}); }, kSettle));
    EXPECT_EQ(bed_.device_at({1, 7}), ctrl);
    reset({1, 7});
    ASSERT_TRUE(Testbed::wait_until([&] { return listed({1, 8}); }, kSettle));
    ASSERT_EQ(ctrl->boot_loaders().size(), 2u);
    EXPECT_EQ(ctrl->boot_loader(), ctrl->boot_loaders()[1]);
    EXPECT_EQ(ctrl->reset_requests(), 2u);
}

TEST_F(LibusbOnTestbed, UnplugAndPlugReachLibusbHotplug) {
    auto ctrl = bed_.add_controller({}, {1, 5});
    start_libusb();
    ASSERT_TRUE(listed({1, 5}));
    bed_.unplug(ctrl);
    EXPECT_TRUE(Testbed::wait_until([&] { return !listed({1, 5}); }, kSettle));
    bed_.add_controller({}, {1, 8});
    EXPECT_TRUE(Testbed::wait_until([&] { return listed({1, 8}); }, kSettle));
}

}  // namespace
}  // namespace tonvexa::emu

#include <hidapi/hidapi.h>

namespace tonvexa::emu {
namespace {

class HidrawOnTestbed : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(in_emulated_environment()) << "run under umockdev-wrapper"; }
    void TearDown() override {
        if (dev_ != nullptr) hid_close(dev_);
        hid_exit();
    }
    // Opens the first HID device with this vendor ID; its path in `path`.
    hid_device* open_first(std::uint16_t vendor, std::string* path = nullptr) {
        hid_device_info* list = hid_enumerate(vendor, 0);
        hid_device* d = nullptr;
        if (list != nullptr) {
            if (path != nullptr) *path = list->path;
            d = hid_open_path(list->path);
            if (d == nullptr) ADD_FAILURE() << "open " << list->path << ": " << (hid_error(nullptr) ? "err" : "");
        } else {
            ADD_FAILURE() << "nothing enumerated";
        }
        hid_free_enumeration(list);
        return d;
    }

    Testbed bed_;
    hid_device* dev_ = nullptr;
};

TEST_F(HidrawOnTestbed, OpensWritesAndReadsAFeatureReport) {
    auto ctrl = bed_.add_controller({}, {1, 5});
    ASSERT_EQ(hid_init(), 0);
    std::string path;
    dev_ = open_first(0x8888, &path);
    ASSERT_NE(dev_, nullptr) << "no hidraw device";
    EXPECT_EQ(path.rfind("/dev/hidraw", 0), 0u);

    const unsigned char report[] = {0x00, 0x11, 0x22, 0x33};
    EXPECT_EQ(hid_send_feature_report(dev_, report, sizeof(report)), 4);
    unsigned char buf[9] = {0x00};
    const int got = hid_get_feature_report(dev_, buf, sizeof(buf));
    ASSERT_EQ(got, 4);  // report ID byte + the three bytes the device echoes
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(buf[1], 0x11);
    EXPECT_EQ(buf[3], 0x33);

    const unsigned char out[] = {0x00, 0xA5, 0x5A};
    EXPECT_EQ(hid_write(dev_, out, sizeof(out)), 3);
    EXPECT_EQ(ctrl->last_report(2), (Bytes{0xA5, 0x5A}));

    wchar_t text[64] = {};
    ASSERT_EQ(hid_get_manufacturer_string(dev_, text, 64), 0);
    EXPECT_EQ(std::wstring(text), L"Arvello");
}

TEST_F(HidrawOnTestbed, QueuedInputReportsAreRead) {
    auto ctrl = bed_.add_controller({}, {1, 5});
    ASSERT_EQ(hid_init(), 0);
    dev_ = open_first(0x8888);
    ASSERT_NE(dev_, nullptr);
    unsigned char buf[64] = {};
    EXPECT_EQ(hid_read_timeout(dev_, buf, sizeof(buf), 50), 0);
    ctrl->queue_input_report(Bytes{7, 8, 9});
    EXPECT_EQ(hid_read_timeout(dev_, buf, sizeof(buf), 1000), 3);
    EXPECT_EQ(buf[2], 9);
    EXPECT_EQ(hid_read_timeout(dev_, buf, sizeof(buf), 50), 0);
    // Several queued at once: each read wakes and takes the next.
    ctrl->queue_input_report(Bytes{1});
    ctrl->queue_input_report(Bytes{2, 2});
    ctrl->queue_input_report(Bytes{3, 3, 3});
    for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(hid_read_timeout(dev_, buf, sizeof(buf), 1000), n);
        EXPECT_EQ(buf[0], n);
    }
    EXPECT_EQ(hid_read_timeout(dev_, buf, sizeof(buf), 50), 0);
}

TEST_F(HidrawOnTestbed, UnplugWakesABlockedRead) {
    auto ctrl = bed_.add_controller({}, {1, 5});
    ASSERT_EQ(hid_init(), 0);
    dev_ = open_first(0x8888);
    ASSERT_NE(dev_, nullptr);
    bed_.unplug_after(Millis(100), ctrl);
    unsigned char buf[64] = {};
    const auto start = Clock::now();
    EXPECT_EQ(hid_read_timeout(dev_, buf, sizeof(buf), 3000), -1);
    EXPECT_LT(Clock::now() - start, Millis(2000));
}

TEST_F(HidrawOnTestbed, LateAndUnansweredReports) {
    ControllerConfig config;
    config.hidraw_timeout = Millis(300);
    config.faults = {Fault{TransferKind::GetReport, "", 0, 1, FaultAction::Late, Millis(200)},
                     Fault{TransferKind::GetReport, "", 1, 1, FaultAction::NoAnswer}};
    auto ctrl = bed_.add_controller(config, {1, 5});
    ASSERT_EQ(hid_init(), 0);
    dev_ = open_first(0x8888);
    ASSERT_NE(dev_, nullptr);
    unsigned char buf[65] = {0x00};
    auto start = Clock::now();
    EXPECT_EQ(hid_get_feature_report(dev_, buf, sizeof(buf)), 65);
    EXPECT_GE(Clock::now() - start, Millis(200));
    start = Clock::now();
    EXPECT_EQ(hid_get_feature_report(dev_, buf, sizeof(buf)), -1);
    EXPECT_GE(Clock::now() - start, Millis(300));
    EXPECT_EQ(hid_get_feature_report(dev_, buf, sizeof(buf)), 65);
    EXPECT_EQ(ctrl->count(TransferKind::GetReport), 3u);
}

TEST_F(HidrawOnTestbed, StallAndUnplugFailTheCalls) {
    ControllerConfig config;
    config.faults = {Fault{TransferKind::SetReport, "", 0, 1, FaultAction::Stall}};
    auto ctrl = bed_.add_controller(config, {1, 5});
    ASSERT_EQ(hid_init(), 0);
    dev_ = open_first(0x8888);
    ASSERT_NE(dev_, nullptr);
    const unsigned char out[] = {0x00, 1, 2};
    EXPECT_EQ(hid_write(dev_, out, sizeof(out)), -1);
    EXPECT_EQ(hid_write(dev_, out, sizeof(out)), 3);
    bed_.unplug(ctrl);
    unsigned char buf[9] = {0};
    EXPECT_EQ(hid_get_feature_report(dev_, buf, sizeof(buf)), -1);
}

// With the kernel's HID driver modelled, the hidraw node follows it: a raw
// claim through libusb's auto-detach takes the node away (an open hidapi
// handle fails), and the release brings a new node.
TEST_F(HidrawOnTestbed, NodeFollowsTheKernelDriver) {
    ControllerConfig config;
    config.kernel_driver = true;
    auto ctrl = bed_.add_controller(config, {1, 5});
    ASSERT_EQ(hid_init(), 0);
    std::string first;
    dev_ = open_first(0x8888, &first);
    ASSERT_NE(dev_, nullptr);
    unsigned char buf[9] = {0x00};
    EXPECT_EQ(hid_get_feature_report(dev_, buf, sizeof(buf)), 9);

    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x8888, 0x0001);
    ASSERT_NE(h, nullptr);
    libusb_set_auto_detach_kernel_driver(h, 1);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    EXPECT_FALSE(ctrl->kernel_driver_bound(0));
    auto enumerated = [] {
        hid_device_info* list = hid_enumerate(0x8888, 0);
        std::vector<std::string> paths;
        for (hid_device_info* p = list; p != nullptr; p = p->next) paths.emplace_back(p->path);
        hid_free_enumeration(list);
        return paths;
    };
    EXPECT_TRUE(Testbed::wait_until([&] { return enumerated().empty(); }, kSettle));
    EXPECT_EQ(hid_get_feature_report(dev_, buf, sizeof(buf)), -1);

    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
    EXPECT_TRUE(ctrl->kernel_driver_bound(0));
    std::vector<std::string> now;
    EXPECT_TRUE(Testbed::wait_until([&] { return !(now = enumerated()).empty(); }, kSettle));
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], first);  // a new node
    hid_close(dev_);
    dev_ = hid_open_path(now[0].c_str());
    ASSERT_NE(dev_, nullptr);
    EXPECT_EQ(hid_get_feature_report(dev_, buf, sizeof(buf)), 9);
    EXPECT_EQ(ctrl->stats().detaches, 1u);
    EXPECT_EQ(ctrl->stats().attaches, 1u);
}

}  // namespace
}  // namespace tonvexa::emu
