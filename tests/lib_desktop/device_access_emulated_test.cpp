// A controller on a Linux desktop: the kernel's HID driver is bound to its
// HID interface and has a hidraw node. The page's commands through
// tonvexa-cmd, a process of its own, against the emulated controllers that
// this test process hosts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "emulated_commands.hpp"

namespace tonvexa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::at;

constexpr emu::Location kAt{1, 5};

// A controller as every Linux desktop has it: usbhid bound, a hidraw node.
emu::ControllerConfig on_a_desktop() {
    emu::ControllerConfig c;
    c.kernel_driver = true;
    c.monitor.words.levels[2] = 8388607;  // out_l at 0 dB
    c.input_report = Bytes{7, 7, 7};
    return c;
}

class DeviceAccess : public test::EmulatedCommandsTest {
protected:
    // Sends every call at once (ids 1, 2, ...) and gives the answers in id
    // order, without their ids.
    std::vector<Json> all_at_once(const std::vector<std::pair<std::string, Json>>& calls) {
        auto p = start();
        int id = 0;
        for (const auto& [cmd, args] : calls) p->send(Json{{"id", ++id}, {"cmd", cmd}, {"args", args}});
        p->close_input();
        std::vector<Json> out(calls.size());
        for (Json& line : p->all_json(60s)) {
            if (!line.contains("id")) continue;
            const auto n = line["id"].get<std::size_t>();
            line.erase("id");
            out.at(n - 1) = line;
        }
        EXPECT_EQ(p->wait_exit(30s), 0);
        return out;
    }

    std::set<std::string> hidraw_nodes() const {
        std::set<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fs::path(bed.root_dir()) / "dev", ec))
            if (e.path().filename().string().starts_with("hidraw")) out.insert(e.path().filename().string());
        return out;
    }
};

// The open HID connection (hidapi on the hidraw node) lives on while the
// levels are read and raw commands go to the same controller: the driver is
// never detached, its node never replaced.
TEST_F(DeviceAccess, HidConnectionStaysOpenThroughReadingsAndRawCommands) {
    auto c = bed.add_controller(on_a_desktop(), kAt);
    const auto nodes = hidraw_nodes();
    ASSERT_EQ(nodes.size(), 1u);
    auto p = start();
    test::OneCallAtATime call(*p);
    const Json yes = {{"ok", true}};
    ASSERT_EQ(call("hid_request_device", {{"vendorId", 0x8888}, {"productId", 0x0001}}), yes);
    for (int i = 0; i < 100; ++i) {
        const Json reading = call("get_monitor_data", at(kAt));
        ASSERT_TRUE(reading.contains("ok")) << i << ": " << reading;
        EXPECT_EQ(reading["ok"]["out_l"], 0.0) << i;
        if (i % 10 != 9) continue;
        EXPECT_EQ(call("get_report", at(kAt, {{"kind", "input"}, {"len", 3}})), (Json{{"ok", {7, 7, 7}}}));
        EXPECT_EQ(call("send_report", at(kAt, {{"kind", "feature"}, {"data", {1, 2}}, {"padTo", 8}})),
                  (Json{{"ok", 8}}));
        const Json descriptor = call("read_report_descriptor", at(kAt));
        ASSERT_TRUE(descriptor.contains("ok")) << descriptor;
        EXPECT_EQ(descriptor["ok"].size(), emu::default_report_descriptor().size());
        EXPECT_EQ(call("hid_check_device", Json::object()), yes) << "after reading " << i;
    }
    EXPECT_EQ(call("hid_send_report", {{"reportId", 0}, {"data", {1}}}), (Json{{"ok", nullptr}}));
    EXPECT_EQ(call("hid_receive_feature_report", {{"reportId", 0}, {"length", 2}}), (Json{{"ok", {1, 2}}}));
    p->close_input();
    EXPECT_EQ(p->wait_exit(), 0);

    const auto stats = c->stats();
    EXPECT_EQ(stats.detaches, 0u);
    EXPECT_EQ(stats.attaches, 0u);
    EXPECT_TRUE(c->kernel_driver_bound(0));
    EXPECT_EQ(hidraw_nodes(), nodes) << "the same node all along";
}

// Calls that overlap on one controller wait for each other and all succeed:
// readings sent at once, and raw commands while a reading is slow. Both with
// the hidraw node and over the control pipe (the driver then detached for
// each exchange).
TEST_F(DeviceAccess, OverlappingCallsOnOneControllerAllSucceed) {
    for (const bool hidraw : {true, false}) {
        SCOPED_TRACE(hidraw ? "through hidraw" : "over the control pipe");
        emu::ControllerConfig config = on_a_desktop();
        config.hidraw = hidraw;
        emu::Fault slow;  // the first reading's reply comes 300 ms late
        slow.kind = emu::TransferKind::MonitorReply;
        slow.action = emu::FaultAction::Late;
        slow.delay = 300ms;
        config.faults.push_back(slow);
        const emu::Location where{1, static_cast<std::uint8_t>(hidraw ? 5 : 6)};
        bed.add_controller(config, where);
        std::vector<std::pair<std::string, Json>> calls;
        calls.emplace_back("get_monitor_data", at(where));
        calls.emplace_back("get_report", at(where, {{"kind", "input"}, {"len", 3}}));
        calls.emplace_back("read_report_descriptor", at(where));
        for (int i = 0; i < 20; ++i) calls.emplace_back("get_monitor_data", at(where));
        const auto out = all_at_once(calls);
        EXPECT_EQ(out[1], (Json{{"ok", {7, 7, 7}}})) << "an input report, not a monitor reply";
        EXPECT_TRUE(out[2].contains("ok")) << out[2];
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (i == 1 || i == 2) continue;
            ASSERT_TRUE(out[i].contains("ok")) << i << ": " << out[i];
            EXPECT_EQ(out[i]["ok"]["out_l"], 0.0) << i;
        }
    }
}

// The reset goes through the controller's hidraw node; the boot loader has
// no HID driver and no node, so the flash goes over its control pipe.
TEST_F(DeviceAccess, BootLoaderWithoutAHidrawNodeStillFlashes) {
    auto c = bed.add_controller(on_a_desktop(), kAt);
    const std::string path = write_file("fw.mva", test::flash_image());
    auto p = start();
    p->send(Json{{"id", 1},
                 {"cmd", "flash_mva"},
                 {"args", at(kAt, {{"path", path}, {"options", {{"allow_flashboot", true}}}})}});
    p->close_input();
    std::optional<Json> answer;
    for (const Json& line : p->all_json(60s))
        if (line.value("id", 0) == 1) answer = line;
    EXPECT_EQ(p->wait_exit(), 0);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->contains("ok")) << *answer;
    for (const char* part : {"wrote_flashboot", "wrote_code", "wrote_const", "wrote_config"})
        EXPECT_EQ((*answer)["ok"][part], true) << part;
    EXPECT_EQ(c->reset_requests(), 1u);
    EXPECT_EQ(c->stats().detaches, 0u) << "the reset went through the hidraw node";
    ASSERT_NE(c->boot_loader(), nullptr);
    EXPECT_TRUE(c->boot_loader()->state().finished);
}

// Raw commands sent to the boot loader while it is being flashed wait until
// the flash has ended: none of their reports lands among the flash's, and
// they reach the device only after its last frame. (Which of the flash and
// the first raw command answers first is not fixed: the flash answers from
// its own thread once it has closed the device, the raw command as soon as
// it has the device.)
TEST_F(DeviceAccess, AFlashHasItsDeviceToItself) {
    emu::BootLoaderConfig config;
    config.reboot_after_upinfo = false;  // stays on the bus for the waiting calls
    auto boot = bed.add_boot_loader(config, {1, 7});
    const std::string path = write_file("fw.mva", test::flash_image());
    auto p = start();
    p->send(Json{{"id", 1},
                 {"cmd", "flash_mva"},
                 {"args", at({1, 7}, {{"path", path}, {"options", {{"allow_flashboot", true}}}})}});
    std::vector<Json> seen;
    while (auto line = p->next_json(20s)) {
        seen.push_back(*line);
        if (line->value("event", "") == "flash-progress") break;
    }
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(seen.back().value("event", ""), "flash-progress") << "the flash did not get going";
    p->send(Json{{"id", 2},
                 {"cmd", "send_report"},
                 {"args", at({1, 7}, {{"kind", "output"}, {"data", Bytes(256, 0xEE)}, {"padTo", 256}})}});
    p->send(Json{{"id", 3}, {"cmd", "get_report"}, {"args", at({1, 7}, {{"kind", "input"}, {"len", 8}})}});
    p->close_input();
    std::vector<int> order;
    std::map<int, Json> answers;
    for (Json& line : p->all_json(60s)) {
        if (!line.contains("id")) continue;
        order.push_back(line["id"].get<int>());
        answers[order.back()] = line;
    }
    EXPECT_EQ(p->wait_exit(), 0);
    std::erase(order, 1);
    EXPECT_EQ(order, (std::vector<int>{2, 3})) << "the raw commands answer one after the other";
    ASSERT_TRUE(answers[1].contains("ok")) << answers[1];
    EXPECT_EQ(answers[2], (Json{{"id", 2}, {"ok", 256}}));
    EXPECT_EQ(answers[3], (Json{{"id", 3}, {"ok", Bytes(8, 0)}}));
    const auto state = boot->state();
    EXPECT_TRUE(state.finished);
    EXPECT_EQ(state.stray_reports, 1u) << "the raw report came after the last section";
    const auto log = boot->transfers();
    const auto upinfo = std::find_if(log.begin(), log.end(), [](const emu::TransferRecord& r) {
        return r.kind == emu::TransferKind::Frame && r.tag == "upinfo";
    });
    const auto raw = std::find_if(log.begin(), log.end(), [](const emu::TransferRecord& r) {
        return r.out == Bytes(256, 0xEE);
    });
    ASSERT_NE(upinfo, log.end());
    ASSERT_NE(raw, log.end());
    EXPECT_GT(raw - upinfo, 0) << "the raw report reached the boot loader before the flash's last frame";
    for (const auto& section : state.sections) {
        EXPECT_EQ(section.partial_reports, 0u) << section.label;
        EXPECT_EQ(section.acks, section.chunks.size()) << section.label;
    }
}

}  // namespace
}  // namespace tonvexa
