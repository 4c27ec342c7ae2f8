// Listing, describing and opening devices, and the HID class requests,
// through real libusb against the emulated bus.
#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "emulated_bus.hpp"
#include "usb/open_device.hpp"

namespace tonvexa::usbtest {
namespace {

using emu::ControllerConfig;
using emu::InterfaceConfig;
using emu::TransferKind;
using testing::ElementsAre;
using testing::ElementsAreArray;

ControllerConfig controller_with(std::uint16_t vid, std::uint16_t pid) {
    ControllerConfig c;
    c.vendor_id = vid;
    c.product_id = pid;
    c.hidraw = false;
    return c;
}

// The class and report-descriptor requests a device received, in order
// (string and other standard requests left out).
std::vector<emu::TransferRecord> hid_requests(const emu::Device& device) {
    std::vector<emu::TransferRecord> out;
    for (auto& t : device.transfers()) {
        if (t.kind != TransferKind::Standard && t.kind != TransferKind::StringDescriptor) out.push_back(t);
    }
    return out;
}

MATCHER_P5(SetupIs, type, request, value, index, length, "") {
    const emu::SetupPacket& s = arg.setup;
    *result_listener << tonvexa::format("setup {:02X} {:02X} {:04X} {} {}", s.request_type, s.request, s.value,
                                        s.index, s.length);
    return s.request_type == type && s.request == request && s.value == value && s.index == index &&
           s.length == length;
}

// ---- listing and description ----

class UsbListing : public EmulatedBus {
protected:
    // Plugs one device per config at 1:2, 1:3, ..., lists the controllers and
    // returns them in plug order; empty (with a failure) when the list holds
    // any other device or misses one.
    std::vector<UsbDeviceInfo> plug_and_list(std::vector<ControllerConfig> configs) {
        std::uint8_t address = 2;
        for (auto& config : configs) {
            config.hidraw = false;
            bed_.add_controller(config, {1, address++});
        }
        auto listed = list_devices();
        EXPECT_TRUE(listed) << listed.error();
        if (!listed) return {};
        EXPECT_EQ(listed->size(), configs.size());
        if (listed->size() != configs.size()) return {};
        std::vector<UsbDeviceInfo> in_order;
        for (std::uint8_t at = 2; at < address; ++at) {
            auto it = std::find_if(listed->begin(), listed->end(), [&](const UsbDeviceInfo& d) {
                return d.bus == 1 && d.address == at;
            });
            EXPECT_NE(it, listed->end()) << "nothing listed at 1:" << int(at);
            if (it == listed->end()) return {};
            in_order.push_back(*it);
        }
        return in_order;
    }
};

TEST_F(UsbListing, NoControllerGivesAnEmptyList) {
    auto other = bed_.add_controller(emu::unrelated_device_config(), {1, 3});
    auto listed = list_devices();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(json_text(Json(*listed)), "[]");
    // Listing opens controllers only: another vendor's device is left alone.
    EXPECT_EQ(other->stats().opens, 0u);
}

TEST_F(UsbListing, RecognitionTableInLibusbOrder) {
    struct Case { std::uint16_t vid, pid; emu::Location at; bool listed; };
    const Case cases[] = {
        {0x8888, 0x0000, {1, 2}, true},  {0x8888, 0x2244, {1, 3}, true},  {0x0000, 0x2244, {1, 4}, true},
        {0x0000, 0x2245, {1, 5}, false}, {0x2244, 0x0000, {1, 6}, false}, {0x2244, 0x2244, {1, 7}, false},
        {0x8888, 0xFFFF, {2, 9}, true},  {0x046D, 0xC077, {2, 3}, false},
    };
    std::vector<std::string> expected_set;
    for (const auto& c : cases) {
        bed_.add_controller(controller_with(c.vid, c.pid), c.at);
        if (c.listed) expected_set.push_back(where(c.at));
    }
    auto listed = list_devices();
    ASSERT_TRUE(listed) << listed.error();

    std::vector<std::string> expected;  // libusb's order, controllers only
    for (const auto& loc : libusb_order()) {
        if (std::find(expected_set.begin(), expected_set.end(), loc) != expected_set.end()) expected.push_back(loc);
    }
    EXPECT_EQ(locations(*listed), expected);
    for (const auto& d : *listed) EXPECT_TRUE(is_controller_device(d.vendor_id, d.product_id));
}

TEST_F(UsbListing, FullRecordOfAController) {
    ControllerConfig c;
    c.product_id = 0x0102;
    bed_.add_controller(c, {1, 5});
    auto listed = list_devices();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(json_text(Json(*listed)),
              R"([{"bus":1,"address":5,"vendor_id":34952,"product_id":258,"manufacturer":"Arvello",)"
              R"("product":"Arvello DSP Controller","serial":"AV0000001","interfaces":[{"number":0,)"
              R"("class":3,"subclass":0,"protocol":0,"endpoints":1}],"hid_interface":0,)"
              R"("hid_control_only":false}])");
}

TEST_F(UsbListing, InterfacesAlternateSettingsAndFirstHidEntry) {
    struct Case {
        const char* name;
        std::vector<InterfaceConfig> config;
        std::vector<UsbInterfaceInfo> entries;
        std::optional<std::uint8_t> hid;
        bool control_only;
    };
    const Case cases[] = {
        {"two alternate settings of one interface",
         {{0, 0, 3, 0, 0, 0}, {0, 1, 3, 1, 2, 2}},
         {{0, 3, 0, 0, 0}, {0, 3, 1, 2, 2}},
         0, true},
        {"first HID entry control-only, a later one with endpoints",
         {{0, 0, 0xFF, 0, 0, 2}, {1, 0, 3, 0, 0, 0}, {2, 0, 3, 0, 0, 1}},
         {{0, 0xFF, 0, 0, 2}, {1, 3, 0, 0, 0}, {2, 3, 0, 0, 1}},
         1, true},
        {"first HID entry with endpoints, a later one without",
         {{0, 0, 3, 0, 0, 1}, {1, 0, 3, 0, 0, 0}},
         {{0, 3, 0, 0, 1}, {1, 3, 0, 0, 0}},
         0, false},
        {"HID only in an alternate setting",
         {{0, 0, 0xFF, 0, 0, 0}, {0, 1, 3, 0, 0, 0}},
         {{0, 0xFF, 0, 0, 0}, {0, 3, 0, 0, 0}},
         0, true},
        {"no HID entry", {{0, 0, 0xFF, 0, 0, 2}}, {{0, 0xFF, 0, 0, 2}}, std::nullopt, false},
    };
    std::vector<ControllerConfig> configs;
    for (const auto& c : cases) {
        configs.push_back(controller_with(0x8888, 0x0001));
        configs.back().interfaces = c.config;
    }
    const auto listed = plug_and_list(configs);
    ASSERT_EQ(listed.size(), std::size(cases));
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const Case& c = cases[i];
        const UsbDeviceInfo& d = listed[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(d.interfaces, c.entries);
        EXPECT_EQ(d.hid_interface, c.hid);
        EXPECT_EQ(d.hid_control_only, c.control_only);
    }
}

TEST_F(UsbListing, TextsEmptyWhenTheyCannotBeRead) {
    struct Case { const char* name; ControllerConfig config; std::string manufacturer, product, serial; };
    ControllerConfig no_indices;
    no_indices.manufacturer.reset();
    no_indices.product.reset();
    no_indices.serial.reset();
    ControllerConfig unreadable;
    unreadable.strings_unreadable = true;
    ControllerConfig denied;
    denied.open_errno = EACCES;
    ControllerConfig no_serial;
    no_serial.serial.reset();
    const Case cases[] = {
        {"no string indices", no_indices, "", "", ""},
        {"string requests stall", unreadable, "", "", ""},
        {"device cannot be opened", denied, "", "", ""},
        {"only the serial missing", no_serial, "Arvello", "Arvello DSP Controller", ""},
    };
    std::vector<ControllerConfig> configs;
    for (const auto& c : cases) configs.push_back(c.config);
    const auto listed = plug_and_list(configs);
    ASSERT_EQ(listed.size(), std::size(cases));
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const Case& c = cases[i];
        const UsbDeviceInfo& d = listed[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(d.manufacturer, c.manufacturer);
        EXPECT_EQ(d.product, c.product);
        EXPECT_EQ(d.serial, c.serial);
        // The configuration comes from the descriptors, not from an open.
        EXPECT_THAT(d.interfaces, ElementsAre(UsbInterfaceInfo{0, 3, 0, 0, 1}));
        EXPECT_EQ(d.hid_interface, 0);
    }
}

TEST_F(UsbListing, DescriptionClaimsNothing) {
    ControllerConfig config;
    config.kernel_driver = true;
    auto ctrl = bed_.add_controller(config, {1, 5});
    auto listed = list_devices();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE(ctrl->kernel_driver_bound(0));
    EXPECT_TRUE(hid_requests(*ctrl).empty());
}

// ---- opening ----

using UsbOpen = EmulatedBus;

TEST_F(UsbOpen, KindAndLocationTable) {
    ControllerConfig sdk;
    sdk.hidraw = false;
    ControllerConfig sdk_unnamed = controller_with(0x8888, 0xBEEF);
    sdk_unnamed.product.reset();
    emu::BootLoaderConfig boot_unnamed;
    boot_unnamed.product.reset();
    bed_.add_controller(sdk, {1, 5});
    bed_.add_controller(sdk_unnamed, {1, 6});
    bed_.add_boot_loader({}, {1, 7});
    bed_.add_boot_loader(boot_unnamed, {1, 8});
    bed_.add_controller(emu::unrelated_device_config(), {1, 9});

    const std::string tail = ". SDK = 8888:*, Boot = 0000:2244.";
    struct Case { std::uint8_t bus, address; DeviceKind kind; std::string error; };
    const Case cases[] = {
        {1, 5, DeviceKind::Any, ""},
        {1, 5, DeviceKind::Sdk, ""},
        {1, 5, DeviceKind::Boot, "sai loại thiết bị: Arvello DSP Controller 8888:0001 (cần Boot)" + tail},
        {1, 6, DeviceKind::Boot, "sai loại thiết bị: (không tên) 8888:BEEF (cần Boot)" + tail},
        {1, 6, DeviceKind::Sdk, ""},
        {1, 7, DeviceKind::Sdk, "sai loại thiết bị: Arvello USB Boot 0000:2244 (cần Sdk)" + tail},
        {1, 7, DeviceKind::Boot, ""},
        {1, 8, DeviceKind::Sdk, "sai loại thiết bị: (không tên) 0000:2244 (cần Sdk)" + tail},
        {1, 9, DeviceKind::Sdk, "sai loại thiết bị: USB Optical Mouse 046D:C077 (cần Sdk)" + tail},
        {1, 9, DeviceKind::Boot, "sai loại thiết bị: USB Optical Mouse 046D:C077 (cần Boot)" + tail},
        {1, 9, DeviceKind::Any, ""},
        {1, 12, DeviceKind::Any, "không tìm thấy thiết bị tại bus 1 address 12"},
        {3, 5, DeviceKind::Sdk, "không tìm thấy thiết bị tại bus 3 address 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(tonvexa::format("{}:{} as {}", c.bus, c.address, format_device_kind(c.kind)));
        auto dev = open_usb_device(c.bus, c.address, c.kind);
        if (c.error.empty()) {
            ASSERT_TRUE(dev) << dev.error();
            EXPECT_NE(dev->handle(), nullptr);
            EXPECT_TRUE(dev->claimed());
        } else {
            ASSERT_FALSE(dev);
            EXPECT_EQ(dev.error(), c.error);
        }
    }
}

TEST_F(UsbOpen, DeviceThatCannotBeOpened) {
    ControllerConfig denied;
    denied.open_errno = EACCES;
    denied.hidraw = false;
    bed_.add_controller(denied, {1, 5});
    auto any = open_usb_device(1, 5, DeviceKind::Any);
    ASSERT_FALSE(any);
    EXPECT_EQ(any.error(), "mở thiết bị lỗi: Access denied (insufficient permissions)");
    // Its product text could not be read either.
    auto boot = open_usb_device(1, 5, DeviceKind::Boot);
    ASSERT_FALSE(boot);
    EXPECT_EQ(boot.error(), "sai loại thiết bị: (không tên) 8888:0001 (cần Boot). SDK = 8888:*, Boot = 0000:2244.");
}

TEST_F(UsbOpen, UnreadableStringsStillOpenAsAny) {
    ControllerConfig config;
    config.strings_unreadable = true;
    config.input_report = Bytes{9, 8, 7};
    bed_.add_controller(config, {1, 5});
    auto dev = open_usb_device(1, 5, DeviceKind::Any);
    ASSERT_TRUE(dev) << dev.error();
    EXPECT_EQ(control_get_report(*dev, 1, 64), (Bytes{9, 8, 7}));
}

TEST_F(UsbOpen, InterfaceChoiceIsWIndexOfEveryRequest) {
    struct Case { const char* name; std::vector<InterfaceConfig> interfaces; std::uint16_t chosen; };
    const Case cases[] = {
        {"HID at interface 0", {{0, 0, 3, 0, 0, 1}}, 0},
        {"HID behind two others", {{0, 0, 0xFF, 0, 0, 2}, {1, 0, 8, 6, 80, 2}, {2, 0, 3, 0, 0, 0}}, 2},
        {"no HID interface", {{0, 0, 0xFF, 0, 0, 2}}, 0},
    };
    std::uint8_t address = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerConfig config;
        config.interfaces = c.interfaces;
        config.hidraw = false;
        const std::uint8_t at = address++;
        auto ctrl = bed_.add_controller(config, {1, at});
        ASSERT_TRUE(wait_for_location({1, at}));
        {
            auto dev = open_usb_device(1, at, DeviceKind::Sdk);
            ASSERT_TRUE(dev) << dev.error();
            EXPECT_EQ(dev->interface(), c.chosen);
            EXPECT_TRUE(dev->claimed());
            const Bytes out{1, 2, 3, 4};
            EXPECT_EQ(control_get_report(*dev, 1, 256).value_or(Bytes{}).size(), 64u);
            EXPECT_EQ(control_set_report(*dev, 2, out), 4u);
            EXPECT_TRUE(control_get_report(*dev, 3, 16));
            EXPECT_TRUE(control_get_report_descriptor(*dev));
        }
        const auto requests = hid_requests(*ctrl);
        const std::uint16_t i = c.chosen;
        EXPECT_THAT(requests, ElementsAre(SetupIs(0xA1, 0x01, 0x0100, i, 256), SetupIs(0x21, 0x09, 0x0200, i, 4),
                                          SetupIs(0xA1, 0x01, 0x0300, i, 16), SetupIs(0x81, 0x06, 0x2200, i, 512)));
        ASSERT_EQ(requests.size(), 4u);
        EXPECT_EQ(requests[1].out, (Bytes{1, 2, 3, 4}));
    }
}

// ---- claims and the kernel driver ----

using UsbClaim = EmulatedBus;

TEST_F(UsbClaim, BoundKernelDriverIsDetachedForTheClaimAndReattached) {
    ControllerConfig config;
    config.kernel_driver = true;
    config.hidraw = false;
    config.input_report = Bytes(64, 0x11);
    auto ctrl = bed_.add_controller(config, {1, 5});
    ASSERT_TRUE(ctrl->kernel_driver_bound(0));
    {
        auto dev = open_usb_device(1, 5, DeviceKind::Sdk);
        ASSERT_TRUE(dev) << dev.error();
        EXPECT_TRUE(dev->claimed());
        EXPECT_FALSE(ctrl->kernel_driver_bound(0));
        auto got = control_get_report(*dev, 1, 256);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, Bytes(64, 0x11));
    }
    // Releasing hands the interface back to the kernel's driver.
    EXPECT_TRUE(ctrl->kernel_driver_bound(0));
    // And the next open claims it again.
    auto again = open_usb_device(1, 5, DeviceKind::Any);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->claimed());
}

TEST_F(UsbClaim, FailedClaimDoesNotFailTheOpenAndReleasesNothing) {
    ControllerConfig config;
    config.hidraw = false;
    config.claim_busy = true;  // another program holds the interface
    config.interfaces = {{0, 0, 0xFF, 0, 0, 0}, {1, 0, 3, 0, 0, 1}};
    auto ctrl = bed_.add_controller(config, {1, 5});
    {
        auto device = open_usb_device(1, 5, DeviceKind::Sdk);
        ASSERT_TRUE(device) << device.error();
        EXPECT_FALSE(device->claimed());
        EXPECT_EQ(device->interface(), 1);
        (void)control_get_report(*device, 1, 8);  // still addressed to interface 1
        for (const auto& r : hid_requests(*ctrl)) EXPECT_EQ(r.setup.index, 1);
    }
    // Destroying it released nothing: it only closed the node.
    EXPECT_TRUE(emu::Testbed::wait_until(
        [&] {
            const auto now = ctrl->stats();
            return now.closes == now.opens;
        },
        2000ms));
    EXPECT_EQ(ctrl->stats().releases.count(1), 0u);
}

TEST_F(UsbClaim, MovedDeviceHasOneOwner) {
    ControllerConfig config;
    config.hidraw = false;
    config.kernel_driver = true;
    auto ctrl = bed_.add_controller(config, {1, 5});
    auto opened = open_usb_device(1, 5, DeviceKind::Any);
    ASSERT_TRUE(opened) << opened.error();
    OpenUsbDevice owner = std::move(*opened);
    EXPECT_EQ(opened->handle(), nullptr);
    EXPECT_FALSE(opened->claimed());
    EXPECT_EQ(error_of(control_get_report(*opened, 1, 8)), "Invalid parameter");
    opened = fail("dropped");  // destroys the moved-from object: nothing is released
    EXPECT_FALSE(ctrl->kernel_driver_bound(0));
    EXPECT_TRUE(control_get_report(owner, 1, 8));

    OpenUsbDevice other = std::move(owner);
    owner = std::move(other);  // back again; `other` is empty now
    EXPECT_TRUE(control_get_report(owner, 1, 8));
    { OpenUsbDevice last = std::move(owner); }
    EXPECT_TRUE(ctrl->kernel_driver_bound(0));
}

// ---- the requests ----

using UsbRequests = EmulatedBus;

TEST_F(UsbRequests, ShortReportsAndTheDescriptorCap) {
    Bytes input(64);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i + 1);
    Bytes long_descriptor(600);
    for (std::size_t i = 0; i < long_descriptor.size(); ++i) long_descriptor[i] = static_cast<std::uint8_t>(i * 7);
    ControllerConfig config;
    config.hidraw = false;
    config.input_report = input;
    config.report_descriptor = long_descriptor;
    auto ctrl = bed_.add_controller(config, {1, 5});
    ControllerConfig small;
    small.hidraw = false;
    small.report_descriptor = Bytes(30, 0x42);
    bed_.add_controller(small, {1, 6});

    auto dev = open_usb_device(1, 5, DeviceKind::Any);
    ASSERT_TRUE(dev) << dev.error();
    EXPECT_EQ(control_get_report(*dev, 1, 256), input);
    auto desc = control_get_report_descriptor(*dev);
    ASSERT_TRUE(desc) << desc.error();
    EXPECT_EQ(*desc, Bytes(long_descriptor.begin(), long_descriptor.begin() + 512));
    // A request of length 0 has no data stage.
    EXPECT_EQ(control_get_report(*dev, 1, 0), Bytes{});
    EXPECT_EQ(control_set_report(*dev, 2, Bytes{}), 0u);
    EXPECT_THAT(hid_requests(*ctrl),
                ElementsAre(SetupIs(0xA1, 0x01, 0x0100, 0, 256), SetupIs(0x81, 0x06, 0x2200, 0, 512),
                            SetupIs(0xA1, 0x01, 0x0100, 0, 0), SetupIs(0x21, 0x09, 0x0200, 0, 0)));

    auto dev2 = open_usb_device(1, 6, DeviceKind::Any);
    ASSERT_TRUE(dev2) << dev2.error();
    EXPECT_EQ(control_get_report_descriptor(*dev2), Bytes(30, 0x42));
}

TEST_F(UsbRequests, SetReportSendsTheCallersBytesUnchanged) {
    ControllerConfig config;
    config.hidraw = false;
    auto ctrl = bed_.add_controller(config, {1, 5});
    auto dev = open_usb_device(1, 5, DeviceKind::Any);
    ASSERT_TRUE(dev) << dev.error();
    Bytes big(4096);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    EXPECT_EQ(control_set_report(*dev, 3, big), 4096u);
    EXPECT_EQ(ctrl->last_report(3), big);
    // The controller answers a feature GET_REPORT with the last feature report.
    EXPECT_EQ(control_get_report(*dev, 3, 4096), big);
}

TEST_F(UsbRequests, StallIsPipeErrorAndTheDeviceStaysUsable) {
    ControllerConfig config;
    config.hidraw = false;
    config.faults = {emu::Fault{TransferKind::GetReport, "", 0, 1, emu::FaultAction::Stall},
                     emu::Fault{TransferKind::SetReport, "", 0, 1, emu::FaultAction::Stall},
                     emu::Fault{TransferKind::ReportDescriptor, "", 0, 1, emu::FaultAction::Stall}};
    bed_.add_controller(config, {1, 5});
    auto dev = open_usb_device(1, 5, DeviceKind::Any);
    ASSERT_TRUE(dev) << dev.error();
    EXPECT_EQ(error_of(control_get_report(*dev, 1, 64)), "Pipe error");
    EXPECT_EQ(error_of(control_set_report(*dev, 2, Bytes{1})), "Pipe error");
    EXPECT_EQ(error_of(control_get_report_descriptor(*dev)), "Pipe error");
    EXPECT_TRUE(control_get_report(*dev, 1, 64));
    EXPECT_TRUE(control_set_report(*dev, 2, Bytes{1}));
    EXPECT_TRUE(control_get_report_descriptor(*dev));
}

TEST_F(UsbRequests, UnpluggedWhileOpen) {
    ControllerConfig config;
    config.hidraw = false;
    auto ctrl = bed_.add_controller(config, {1, 5});
    auto dev = open_usb_device(1, 5, DeviceKind::Any);
    ASSERT_TRUE(dev) << dev.error();
    bed_.unplug(ctrl);
    const std::string gone = "No such device (it may have been disconnected)";
    EXPECT_EQ(error_of(control_get_report(*dev, 1, 64)), gone);
    EXPECT_EQ(error_of(control_set_report(*dev, 2, Bytes{1})), gone);
    ASSERT_TRUE(wait_for_listed(0));
    EXPECT_EQ(error_of(open_usb_device(1, 5, DeviceKind::Any)), "không tìm thấy thiết bị tại bus 1 address 5");
}

}  // namespace
}  // namespace tonvexa::usbtest
