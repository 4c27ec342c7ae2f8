// Device-free parts of the USB layer: error texts, kinds, JSON records, the
// monitor conversions and the decision rule of the boot-loader wait.
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "usb/boot.hpp"
#include "usb/device_info.hpp"
#include "usb/monitor.hpp"
#include "usb/open_device.hpp"

namespace tonvexa {
namespace {

using namespace std::chrono_literals;

TEST(UsbErrorText, EveryCodeOfTheTable) {
    struct Case { int code; const char* text; };
    const Case cases[] = {
        {-1, "Input/Output Error"},
        {-2, "Invalid parameter"},
        {-3, "Access denied (insufficient permissions)"},
        {-4, "No such device (it may have been disconnected)"},
        {-5, "Entity not found"},
        {-6, "Resource busy"},
        {-7, "Operation timed out"},
        {-8, "Overflow"},
        {-9, "Pipe error"},
        {-10, "System call interrupted (perhaps due to signal)"},
        {-11, "Insufficient memory"},
        {-12, "Operation not supported or unimplemented on this platform"},
        {-13, "Other error"},
        {-99, "Other error"},
        {-1000, "Other error"},
        {std::numeric_limits<int>::min(), "Other error"},
    };
    for (const auto& c : cases) EXPECT_EQ(usb_error_text(c.code), c.text) << c.code;
}

TEST(UsbRecognition, VendorAndProductTable) {
    struct Case { std::uint16_t vid, pid; bool sdk, boot; };
    const Case cases[] = {
        {0x8888, 0x0000, true, false},
        {0x8888, 0x2244, true, false},
        {0x8888, 0xFFFF, true, false},
        {0x0000, 0x2244, false, true},
        {0x0000, 0x2245, false, false},
        {0x0000, 0x0000, false, false},
        {0x2244, 0x0000, false, false},
        {0x2244, 0x2244, false, false},
        {0x1D6B, 0x0002, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vid << ":" << c.pid);
        EXPECT_EQ(is_sdk_device(c.vid, c.pid), c.sdk);
        EXPECT_EQ(is_boot_loader_device(c.vid, c.pid), c.boot);
        EXPECT_EQ(is_controller_device(c.vid, c.pid), c.sdk || c.boot);
        UsbDeviceInfo info;
        info.vendor_id = c.vid;
        info.product_id = c.pid;
        EXPECT_TRUE(device_kind_matches(DeviceKind::Any, info));
        EXPECT_EQ(device_kind_matches(DeviceKind::Sdk, info), c.sdk);
        EXPECT_EQ(device_kind_matches(DeviceKind::Boot, info), c.boot);
    }
}

TEST(UsbKinds, NamesAndReportTypeTexts) {
    EXPECT_EQ(format_device_kind(DeviceKind::Any), "Any");
    EXPECT_EQ(format_device_kind(DeviceKind::Sdk), "Sdk");
    EXPECT_EQ(format_device_kind(DeviceKind::Boot), "Boot");

    EXPECT_EQ(parse_report_kind("input"), ReportKind::Input);
    EXPECT_EQ(parse_report_kind("output"), ReportKind::Output);
    EXPECT_EQ(parse_report_kind("feature"), ReportKind::Feature);
    EXPECT_EQ(static_cast<int>(*parse_report_kind("feature")), 3);
    for (const char* bad : {"Feature", "INPUT", "feature ", " input", "", "in"}) {
        auto r = parse_report_kind(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), std::string("report type không hợp lệ: ") + bad);
    }
}

TEST(UsbJson, DeviceAndInterfaceMembersInOrder) {
    UsbDeviceInfo info;
    info.bus = 1;
    info.address = 12;
    info.vendor_id = 0x8888;
    info.product_id = 0x0102;
    info.manufacturer = "Arvello";
    info.product = "DSP";
    info.serial = "";
    info.interfaces = {{.number = 0, .class_code = 3, .subclass = 1, .protocol = 2, .endpoints = 0},
                       {.number = 0, .class_code = 3, .subclass = 0, .protocol = 0, .endpoints = 1}};
    info.hid_interface = 0;
    info.hid_control_only = true;
    EXPECT_EQ(json_text(Json(info)),
              R"({"bus":1,"address":12,"vendor_id":34952,"product_id":258,"manufacturer":"Arvello",)"
              R"("product":"DSP","serial":"","interfaces":[{"number":0,"class":3,"subclass":1,)"
              R"("protocol":2,"endpoints":0},{"number":0,"class":3,"subclass":0,"protocol":0,)"
              R"("endpoints":1}],"hid_interface":0,"hid_control_only":true})");

    UsbDeviceInfo bare;
    EXPECT_EQ(json_text(Json(std::vector<UsbDeviceInfo>{bare})),
              R"([{"bus":0,"address":0,"vendor_id":0,"product_id":0,"manufacturer":"","product":"",)"
              R"("serial":"","interfaces":[],"hid_interface":null,"hid_control_only":false}])");
}

TEST(UsbResetToBoot, ReportLengthAndJson) {
    EXPECT_EQ(reset_report_length(0), 256u);
    EXPECT_EQ(reset_report_length(1), 1u);
    EXPECT_EQ(reset_report_length(10), 10u);
    EXPECT_EQ(reset_report_length(4096), 4096u);
    EXPECT_EQ(reset_report_length(5000), 4096u);

    ResetToBootResult r;
    r.sent_len = 256;
    r.set_ok = true;
    r.get_ok = false;
    r.get_err = "Pipe error";
    r.resp_head = {0x55, 0, 7};
    r.ack = true;
    EXPECT_EQ(json_text(Json(r)),
              R"({"sent_len":256,"set_ok":true,"set_err":null,"get_ok":false,)"
              R"("get_err":"Pipe error","resp_head":[85,0,7],"ack":true})");
}

// ---- monitor conversions ----

TEST(UsbMonitorLevels, WordsToDecibels) {
    struct Case { std::uint32_t raw; float db; float tolerance; };
    const Case cases[] = {
        {0, -100.0f, 0.0f},
        {8388607, 0.0f, 0.0f},
        {4194304, -6.02f, 0.005f},
        {1, -138.47f, 0.005f},
        {0xFFFFFFFFu, 54.19f, 0.005f},
    };
    for (const auto& c : cases) {
        if (c.tolerance == 0.0f) {
            EXPECT_EQ(monitor_level_db(c.raw), c.db) << c.raw;
        } else {
            EXPECT_NEAR(monitor_level_db(c.raw), c.db, c.tolerance) << c.raw;
        }
    }
    // Single precision all the way: the float result of log10f, not a
    // rounded double.
    EXPECT_EQ(monitor_level_db(4194304), 20.0f * std::log10(4194304.0f / 8388607.0f));
}

TEST(UsbMonitorLevels, CompressionWord) {
    EXPECT_EQ(monitor_comp_reduction_db(0), 100.0f);
    EXPECT_EQ(monitor_comp_reduction_db(-1), 0.0f);
    EXPECT_EQ(monitor_comp_reduction_db(std::numeric_limits<std::int32_t>::min()), 0.0f);
    EXPECT_NEAR(monitor_comp_reduction_db(1), 186.64f, 0.005f);
    // Double precision, rounded once to float.
    EXPECT_EQ(monitor_comp_reduction_db(1), static_cast<float>(-20.0 * std::log10(1.0 / 2147483647.0)));
    const float full = monitor_comp_reduction_db(2147483647);
    EXPECT_EQ(full, 0.0f);
    EXPECT_TRUE(std::signbit(full)) << "-20 x 0 is negative zero";
    EXPECT_EQ(json_text(json_f32(full)), "-0.0");
}

// A valid monitor reply of `size` bytes with the seven level words and the
// gate word.
Bytes monitor_reply(std::array<std::uint32_t, 7> levels, std::int32_t gate, std::size_t size = 64) {
    Bytes r(size, 0);
    r[0] = 0xA5;
    r[1] = 0x5A;
    r[2] = 0xF8;
    r[3] = 0x16;
    auto put = [&](std::size_t off, std::uint32_t w) {
        for (int i = 0; i < 4; ++i) r[off + i] = static_cast<std::uint8_t>(w >> (8 * i));
    };
    for (std::size_t i = 0; i < 7; ++i) put(4 + 4 * i, levels[i]);
    put(32, static_cast<std::uint32_t>(gate));
    return r;
}

TEST(UsbMonitorReply, RefusedReplies) {
    Bytes short36 = monitor_reply({1, 2, 3, 4, 5, 6, 7}, 0, 37);
    short36.resize(36);
    Bytes wrong = monitor_reply({}, 0, 256);
    wrong[2] = 0xF9;
    Bytes wrong0 = monitor_reply({}, 0, 256);
    wrong0[0] = 0x00;
    for (const Bytes& reply : {short36, wrong, wrong0, Bytes{}}) {
        auto r = decode_monitor_reply(reply);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Invalid monitor response");
    }
    EXPECT_TRUE(decode_monitor_reply(monitor_reply({}, 0, 37)));
}

TEST(UsbMonitorReply, LevelsInTheirPlaces) {
    auto r = decode_monitor_reply(monitor_reply({0, 1, 4194304, 8388607, 0, 0, 0}, -1));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->in_l, -100.0f);
    EXPECT_NEAR(r->in_r, -138.47f, 0.005f);
    EXPECT_NEAR(r->out_l, -6.02f, 0.005f);
    EXPECT_EQ(r->out_r, 0.0f);
    EXPECT_EQ(r->out_sub, -100.0f);
    EXPECT_EQ(r->out_cen, -100.0f);
    EXPECT_EQ(r->out_mon, -100.0f);
    EXPECT_EQ(r->comp_reduction, 0.0f);
    EXPECT_TRUE(r->peak);
}

TEST(UsbMonitorReply, PeakRules) {
    // The smallest word whose level is above -0.5 dB; no word gives exactly
    // -0.5 dB, so the boundary is checked from both sides.
    std::uint32_t above = 7918000;
    while (monitor_level_db(above) <= -0.5f) ++above;
    ASSERT_LT(above, 7920000u);
    ASSERT_LE(monitor_level_db(above - 1), -0.5f);

    struct Case { const char* name; std::array<std::uint32_t, 7> words; bool peak; };
    const Case cases[] = {
        {"all zero", {0, 0, 0, 0, 0, 0, 0}, false},
        {"in_l full scale only", {8388607, 0, 0, 0, 0, 0, 0}, false},
        {"in_r full scale only", {0, 8388607, 0, 0, 0, 0, 0}, false},
        {"out_l full scale", {0, 0, 8388607, 0, 0, 0, 0}, true},
        {"out_r full scale", {0, 0, 0, 8388607, 0, 0, 0}, true},
        {"out_sub full scale", {0, 0, 0, 0, 8388607, 0, 0}, true},
        {"out_cen full scale", {0, 0, 0, 0, 0, 8388607, 0}, true},
        {"out_mon full scale", {0, 0, 0, 0, 0, 0, 8388607}, true},
        {"out_mon just above -0.5", {0, 0, 0, 0, 0, 0, above}, true},
        {"out_mon at or below -0.5", {0, 0, 0, 0, 0, 0, above - 1}, false},
        {"out_l over full scale", {0, 0, 0xFFFFFFFFu, 0, 0, 0, 0}, true},
    };
    for (const auto& c : cases) {
        auto r = decode_monitor_reply(monitor_reply(c.words, 0));
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->peak, c.peak) << c.name;
    }
}

TEST(UsbMonitorReply, AllZeroAndJson) {
    auto r = decode_monitor_reply(monitor_reply({}, 0));
    ASSERT_TRUE(r);
    EXPECT_EQ(json_text(write_monitor_data_json(*r)),
              R"({"in_l":-100.0,"in_r":-100.0,"out_l":-100.0,"out_r":-100.0,"out_sub":-100.0,)"
              R"("out_cen":-100.0,"out_mon":-100.0,"comp_reduction":100.0,"peak":false})");

    MonitorData odd;
    odd.in_l = std::numeric_limits<float>::infinity();
    odd.out_l = std::numeric_limits<float>::quiet_NaN();
    odd.in_r = -6.0206f;
    const Json j = odd;
    EXPECT_TRUE(j["in_l"].is_null());
    EXPECT_TRUE(j["out_l"].is_null());
    EXPECT_EQ(json_text(j["in_r"]), "-6.0206");
}

// ---- the decision rule of the boot-loader wait ----

UsbDeviceInfo device_at(std::uint8_t bus, std::uint8_t address, std::uint16_t vid = 0x0000,
                        std::uint16_t pid = 0x2244) {
    UsbDeviceInfo d;
    d.bus = bus;
    d.address = address;
    d.vendor_id = vid;
    d.product_id = pid;
    return d;
}

struct Pass { std::vector<UsbDeviceInfo> devices; std::chrono::milliseconds at; };

// Runs the passes until one decides: the index of that pass (-1 for none) and
// the location of its answer (or of the remembered record, if any).
std::pair<int, std::optional<std::string>> run_passes(BootWaitTracker& tracker, const std::vector<Pass>& passes) {
    std::optional<UsbDeviceInfo> answer;
    int decided = -1;
    for (std::size_t i = 0; i < passes.size() && !answer; ++i) {
        answer = tracker.pass(passes[i].devices, passes[i].at);
        if (answer) decided = static_cast<int>(i);
    }
    if (!answer) answer = tracker.remembered();
    if (!answer) return {decided, std::nullopt};
    return {decided, location_text(answer->bus, answer->address)};
}

TEST(UsbBootWaitRule, Preferences) {
    const UsbDeviceInfo sdk = device_at(1, 5, 0x8888, 0x0001);
    const UsbDeviceInfo boot7 = device_at(1, 7);
    const UsbDeviceInfo boot8 = device_at(1, 8);
    const UsbDeviceInfo boot2_7 = device_at(2, 7);

    struct Case {
        const char* name;
        std::vector<std::string> known;
        std::vector<Pass> passes;
        int decided_at;  // index of the pass that returns, -1 for none
        std::optional<std::string> answer;  // location of the answer (or of the remembered record)
    };
    const Case cases[] = {
        {"new location at once, before 1.5 s", {"1:5"}, {{{sdk, boot7}, 400ms}}, 0, "1:7"},
        {"empty known list takes the first", {}, {{{boot8, boot7}, 400ms}}, 0, "1:8"},
        {"known location waits for 1.5 s",
         {"1:7"},
         {{{boot7}, 400ms}, {{boot7}, 1100ms}, {{boot7}, 1500ms}},
         2, "1:7"},
        {"known then a new one appears", {"1:7"}, {{{boot7}, 400ms}, {{boot7, boot8}, 700ms}}, 1, "1:8"},
        {"new one wins over a known first one", {"1:7"}, {{{boot7, boot8}, 400ms}}, 0, "1:8"},
        {"two new: first in list order", {"1:5"}, {{{boot8, boot7}, 400ms}}, 0, "1:8"},
        {"exact text: 01:7 matches nothing", {"01:7"}, {{{boot7}, 400ms}}, 0, "1:7"},
        {"exact text: trailing space matches nothing", {"1:7 "}, {{{boot7}, 400ms}}, 0, "1:7"},
        {"exact text: 1:7 is not 2:7", {"1:7"}, {{{boot2_7}, 400ms}}, 0, "2:7"},
        {"vanished one stays remembered", {"1:7"}, {{{boot7}, 400ms}, {{}, 700ms}, {{sdk}, 1600ms}}, -1, "1:7"},
        {"latest pass replaces the remembered one",
         {"1:7", "1:8"},
         {{{boot7}, 400ms}, {{boot8, boot7}, 700ms}, {{}, 1600ms}},
         -1, "1:8"},
        {"nothing seen", {"1:5"}, {{{sdk}, 400ms}, {{}, 2000ms}}, -1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BootWaitTracker tracker(c.known);
        EXPECT_EQ(run_passes(tracker, c.passes), std::make_pair(c.decided_at, c.answer));
    }
}

// Boot loaders that were on the bus before the reset belong to other
// controllers: the wait never answers with one of them, neither as a new
// location, nor at the 1.5 s age, nor as the remembered record at the deadline.
TEST(UsbBootWaitRule, BootLoadersFromBeforeTheResetAreNeverTaken) {
    const UsbDeviceInfo boot5 = device_at(1, 5);
    const UsbDeviceInfo boot8 = device_at(1, 8);
    const UsbDeviceInfo boot9 = device_at(1, 9);
    const UsbDeviceInfo boot2_8 = device_at(2, 8);

    struct Case {
        const char* name;
        std::vector<std::string> excluded;
        std::vector<Pass> passes;
        int decided_at;  // index of the pass that returns, -1 for none
        std::optional<std::string> answer;  // location of the answer (or of the remembered record)
    };
    const Case cases[] = {
        {"the other one alone: never, not even at the deadline", {"2:8"},
         {{{boot2_8}, 400ms}, {{boot2_8}, 1600ms}, {{boot2_8}, 9000ms}}, -1, std::nullopt},
        {"the other one first in list order, ours after it", {"2:8"}, {{{boot2_8, boot9}, 400ms}}, 0, "1:9"},
        {"ours comes later", {"1:8"}, {{{boot8}, 400ms}, {{boot8}, 700ms}, {{boot8, boot9}, 1000ms}}, 2, "1:9"},
        // Ours back at the controller's own location: taken at the age,
        // the other one never remembered in its place.
        {"ours at the known location", {"1:8"},
         {{{boot8}, 400ms}, {{boot8, boot5}, 1100ms}, {{boot8, boot5}, 1500ms}}, 2, "1:5"},
        {"ours seen once before 1.5 s, remembered over the other one", {"1:8"},
         {{{boot8, boot5}, 400ms}, {{boot8}, 1600ms}}, -1, "1:5"},
        {"exact text: 1:8 does not exclude 2:8", {"1:8"}, {{{boot2_8}, 400ms}}, 0, "2:8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BootWaitTracker tracker({"1:5"}, c.excluded);
        EXPECT_EQ(run_passes(tracker, c.passes), std::make_pair(c.decided_at, c.answer));
    }
}

TEST(UsbBootWaitRule, AgeIsOneAndAHalfSecondsToTheNanosecond) {
    const std::vector<UsbDeviceInfo> devices{device_at(1, 7)};
    BootWaitTracker tracker({"1:7"});
    EXPECT_FALSE(tracker.pass(devices, 1500ms - 1ns));
    EXPECT_TRUE(tracker.pass(devices, 1500ms));
}

TEST(UsbBootWaitRule, LocationTextAndFilter) {
    EXPECT_EQ(location_text(1, 7), "1:7");
    EXPECT_EQ(location_text(255, 127), "255:127");
    EXPECT_EQ(location_text(0, 0), "0:0");
    const auto kept = keep_boot_loader_devices(
        {device_at(1, 2, 0x8888, 0x2244), device_at(1, 3), device_at(1, 4, 0x2244, 0x0000), device_at(1, 5)});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].address, 3);
    EXPECT_EQ(kept[1].address, 5);
    EXPECT_EQ(boot_loader_locations({device_at(1, 2, 0x8888, 0x0001), device_at(2, 9), device_at(1, 3)}),
              (std::vector<std::string>{"2:9", "1:3"}));
}

}  // namespace
}  // namespace tonvexa
