// The device commands as the page calls them: tonvexa-cmd, a process of its
// own, against the emulated controllers that this test process hosts (the
// runner inherits the emulated environment; the models answer here).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "emulator/testbed.hpp"
#include "lib_desktop/tasks.hpp"
#include "mva/image_builder.hpp"
#include "proto/protocol.hpp"
#include "emulated_commands.hpp"
#include "tools/runner_process.hpp"
#include "usb/monitor.hpp"

namespace tonvexa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::at;
using test::flash_image;
using test::RunnerProcess;

constexpr emu::Location kAt{1, 5};

class Commands : public test::EmulatedCommandsTest {
protected:
    // Sends the calls (ids 1, 2, ...), ends the input, and gives the answer
    // lines in id order; events and other lines are kept in `events` and
    // `printed`. `one_by_one`: each call waits for the answer of the one
    // before (asynchronous calls would overlap otherwise).
    std::vector<Json> answers(const std::vector<std::pair<std::string, Json>>& calls, bool one_by_one = false) {
        auto p = start();
        int id = 0;
        for (const auto& [cmd, args] : calls) {
            p->send(Json{{"id", ++id}, {"cmd", cmd}, {"args", args}});
            if (one_by_one) p->send(Json{{"wait", id}});
        }
        p->close_input();
        std::vector<Json> out(calls.size());
        for (Json& line : p->all_json()) {
            if (line.contains("event")) events.push_back(line);
            else if (line.contains("id")) out.at(line["id"].get<std::size_t>() - 1) = line;
            else ADD_FAILURE() << line.dump();
        }
        printed = p->other_lines;
        EXPECT_EQ(p->wait_exit(30s), 0);
        return out;
    }
    Json one(const std::string& cmd, const Json& args) { return answers({{cmd, args}}).at(0); }

    static Json ok(const Json& value) { return {{"ok", value}}; }
    static Json err(const std::string& text) { return {{"err", text}}; }
    // The answer without its id.
    static Json bare(Json line) {
        line.erase("id");
        return line;
    }

    std::vector<Json> events;
    std::vector<std::string> printed;
};

emu::Fault fault(emu::TransferKind kind, emu::FaultAction action, std::size_t count = 1) {
    emu::Fault f;
    f.kind = kind;
    f.action = action;
    f.count = count;
    return f;
}

// The GET_REPORT / SET_REPORT transfers of `kind` the device saw.
std::vector<emu::TransferRecord> transfers_of(const emu::Device& d, emu::TransferKind kind) {
    std::vector<emu::TransferRecord> out;
    for (const auto& t : d.transfers())
        if (t.kind == kind) out.push_back(t);
    return out;
}

// ---- Raw USB commands -------------------------------------------------------

TEST_F(Commands, ReportLengthsAndPadding) {
    auto c = bed.add_controller({}, kAt);
    const auto out = answers({
        {"get_report", at(kAt, {{"kind", "input"}, {"len", 0}})},
        {"get_report", at(kAt, {{"kind", "input"}, {"len", 10000}})},
        {"send_report", at(kAt, {{"kind", "output"}, {"data", Json::array()}, {"padTo", 0}})},
        {"send_report", at(kAt, {{"kind", "output"}, {"data", {1, 2, 3}}, {"padTo", 64}})},
        {"send_report", at(kAt, {{"kind", "output"}, {"data", Bytes(10, 7)}, {"padTo", 2}})},
        {"send_report", at(kAt, {{"kind", "output"}, {"data", Bytes(10, 7)}, {"padTo", 100000}})},
        {"send_report", at(kAt, {{"kind", "output"}, {"data", Bytes(4097, 1)}, {"padTo", 0}})},
    });
    // The controller answers 64 zero bytes to an input report of any length.
    EXPECT_EQ(bare(out[0]), ok(Bytes(1, 0)));
    EXPECT_EQ(bare(out[2]), ok(1));
    EXPECT_EQ(bare(out[3]), ok(64));
    EXPECT_EQ(bare(out[4]), ok(10));
    EXPECT_EQ(bare(out[5]), ok(4096));
    EXPECT_EQ(bare(out[6]), err("payload 4097 byte vượt quá 4096"));

    const auto gets = transfers_of(*c, emu::TransferKind::GetReport);
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].setup.length, 1);
    EXPECT_EQ(gets[1].setup.length, 4096);
    const auto sets = transfers_of(*c, emu::TransferKind::SetReport);
    ASSERT_EQ(sets.size(), 4u) << "the 4097-byte report is never sent";
    Bytes padded(64, 0);
    std::copy_n(Bytes{1, 2, 3}.begin(), 3, padded.begin());
    EXPECT_EQ(sets[0].out, Bytes(1, 0));
    EXPECT_EQ(sets[1].out, padded);
    EXPECT_EQ(sets[2].out, Bytes(10, 7));
    Bytes big(4096, 0);
    std::fill_n(big.begin(), 10, 7);
    EXPECT_EQ(sets[3].out, big);
}

TEST_F(Commands, RefusedArgumentsTouchNoDevice) {
    auto c = bed.add_controller({}, kAt);
    const auto out = answers({
        {"get_report", at(kAt, {{"kind", "input"}})},
        {"send_report", at(kAt, {{"data", {1}}, {"padTo", 0}})},
        {"send_report", at(kAt, {{"kind", "output"}, {"data", {1, 256}}, {"padTo", 0}})},
        {"read_report_descriptor", {{"bus", 1}, {"address", 261}}},
        {"reset_to_boot", at(kAt, {{"payloadLen", -1}})},
        {"get_monitor_data", {{"bus", 1}, {"address", "5"}}},
        {"flash_mva", at(kAt, {{"path", "/nonexistent.mva"}, {"options", "dry"}})},
        {"hid_request_device", {{"vendorId", 0x8888}, {"productId", 65536}}},
    });
    for (const Json& line : out) {
        ASSERT_TRUE(line.contains("err")) << line;
        EXPECT_TRUE(line["err"].get<std::string>().starts_with("invalid args `")) << line;
    }
    EXPECT_EQ(c->stats().opens, 0u);
    EXPECT_TRUE(c->transfers().empty());
    EXPECT_EQ(c->reset_requests(), 0u);
}

TEST_F(Commands, WrongKindIsRefusedAfterTheDeviceWasOpenedAndClosed) {
    auto c = bed.add_controller({}, kAt);
    const auto out = answers({
        {"get_report", at(kAt, {{"kind", "Feature"}, {"len", 8}})},
        {"send_report", at(kAt, {{"kind", "Feature"}, {"data", {1}}, {"padTo", 0}})},
        {"send_report", at(kAt, {{"kind", "feature"}, {"data", Bytes(4097, 1)}, {"padTo", 0}})},
    });
    EXPECT_EQ(bare(out[0]), err("report type không hợp lệ: Feature"));
    EXPECT_EQ(bare(out[1]), err("report type không hợp lệ: Feature"));
    EXPECT_EQ(bare(out[2]), err("payload 4097 byte vượt quá 4096"));
    // Each call opened the device (and the next one could open it again).
    EXPECT_GE(c->stats().opens, 3u);
    EXPECT_EQ(c->count(emu::TransferKind::GetReport) + c->count(emu::TransferKind::SetReport), 0u);
}

TEST_F(Commands, DeviceFaultsAndLocations) {
    auto c = bed.add_controller({}, kAt);
    // An unrelated device (another vendor) is opened all the same: kind Any.
    auto other = bed.add_controller(emu::unrelated_device_config(), {1, 9});
    c->add_fault(fault(emu::TransferKind::GetReport, emu::FaultAction::NoAnswer));
    c->add_fault(fault(emu::TransferKind::SetReport, emu::FaultAction::Stall));
    const auto started = std::chrono::steady_clock::now();
    const auto out = answers({
        {"get_report", at(kAt, {{"kind", "feature"}, {"len", 8}})},
        {"send_report", at(kAt, {{"kind", "output"}, {"data", {1}}, {"padTo", 0}})},
        {"get_report", at(kAt, {{"kind", "feature"}, {"len", 8}})},
        {"get_report", at({1, 9}, {{"kind", "input"}, {"len", 4}})},
        {"read_report_descriptor", at({1, 9})},
        {"get_report", at({1, 42}, {{"kind", "input"}, {"len", 4}})},
        {"read_report_descriptor", at(kAt)},
    });
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms) << "the unanswered request waits its 2000 ms";
    EXPECT_EQ(bare(out[0]), err("Operation timed out"));
    EXPECT_EQ(bare(out[1]), err("Pipe error"));
    EXPECT_TRUE(out[2].contains("ok")) << "the device stays usable: " << out[2];
    EXPECT_TRUE(out[3].contains("ok")) << out[3];
    EXPECT_EQ(bare(out[4]), ok(json_bytes(other->config().report_descriptor)));
    EXPECT_EQ(bare(out[5]), err("không tìm thấy thiết bị tại bus 1 address 42"));
    EXPECT_EQ(bare(out[6]), ok(json_bytes(emu::default_report_descriptor())));
}

TEST_F(Commands, ResetToBootReportsTransferFailuresInItsResult) {
    emu::ControllerConfig silent;
    silent.reset.respond = false;
    silent.faults.push_back(fault(emu::TransferKind::GetReport, emu::FaultAction::Stall, 100));
    auto c = bed.add_controller(silent, kAt);
    const Json r = one("reset_to_boot", at(kAt, {{"payloadLen", 0}}));
    ASSERT_TRUE(r.contains("ok")) << r;
    EXPECT_EQ(r["ok"]["sent_len"], 256);
    EXPECT_EQ(r["ok"]["set_ok"], true);
    EXPECT_EQ(r["ok"]["get_ok"], false);
    EXPECT_EQ(r["ok"]["ack"], false);
}

TEST_F(Commands, WaitForBootIgnoresTheVendorId) {
    bed.add_controller({}, kAt);
    bed.add_boot_loader({}, {1, 7});
    const auto out = answers({
        {"wait_for_boot", {{"known", Json::array()}, {"timeoutMs", 0}}},
        {"wait_for_boot", {{"known", Json::array()}, {"timeoutMs", 0}, {"vendorId", 1234}}},
        {"wait_for_boot", {{"known", {"1:7"}}, {"timeoutMs", 0}, {"vendorId", nullptr}}},
    });
    ASSERT_TRUE(out[0].contains("ok")) << out[0];
    EXPECT_EQ(out[0]["ok"]["address"], 7);
    EXPECT_EQ(out[0]["ok"]["product_id"], 0x2244);
    EXPECT_EQ(bare(out[1]), bare(out[0]));
    // The only boot loader is known: the first of the listing all the same.
    EXPECT_EQ(bare(out[2]), bare(out[0]));
}

// ---- get_monitor_data -----------------------------------------------------------

TEST_F(Commands, MonitorReadingReachesThePageWithTheGateLine) {
    emu::ControllerConfig cfg;
    cfg.monitor.words.levels = {8388607, 0, 8388607, 4194303, 100, 0, 0};
    cfg.monitor.words.gate = -7;
    bed.add_controller(cfg, kAt);
    // The same reading taken by the USB layer in this process.
    const auto expected = read_monitor_levels(kAt.bus, kAt.address);
    ASSERT_TRUE(expected) << expected.error();

    const auto out = answers({
        {"get_monitor_data", at(kAt)},
        {"get_monitor_data", at({1, 42})},
        {"get_monitor_data", at(kAt, {{"state", "ignored"}})},
    }, true);
    EXPECT_EQ(bare(out[0]), ok(Json(*expected)));
    EXPECT_EQ(bare(out[1]), err("không tìm thấy thiết bị tại bus 1 address 42"));
    EXPECT_EQ(bare(out[2]), ok(Json(*expected)));
    EXPECT_EQ(std::count(printed.begin(), printed.end(), "gate_state_raw = -7"), 2) << ::testing::PrintToString(printed);
    EXPECT_TRUE(events.empty());
}

TEST_F(Commands, MonitorReadingsOverlapAndAnswerWhenDone) {
    // The first reading's reply never comes (2000 ms); the second, at another
    // controller, answers meanwhile.
    emu::ControllerConfig slow;
    slow.faults.push_back(fault(emu::TransferKind::MonitorReply, emu::FaultAction::NoAnswer));
    bed.add_controller(slow, kAt);
    bed.add_controller({}, {1, 6});
    auto p = start();
    p->send(Json{{"id", 1}, {"cmd", "get_monitor_data"}, {"args", at(kAt)}});
    p->send(Json{{"id", 2}, {"cmd", "get_monitor_data"}, {"args", at({1, 6})}});
    p->close_input();
    const auto lines = p->all_json();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["id"], 2);
    EXPECT_TRUE(lines[0].contains("ok"));
    EXPECT_EQ(lines[1], (Json{{"id", 1}, {"err", "Operation timed out"}}));
    EXPECT_EQ(p->wait_exit(), 0);
}

// ---- flash_mva and cancel_flash ----------------------------------------------

std::vector<std::string> names(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["event"].get<std::string>());
    return out;
}

TEST_F(Commands, FlashFromNormalModeWithItsEventsBeforeTheAnswer) {
    auto c = bed.add_controller({}, kAt);
    const std::string path = write_file("fw.mva", flash_image());
    auto p = start();
    p->send(Json{{"id", 1},
                 {"cmd", "flash_mva"},
                 {"args", at(kAt, {{"path", path}, {"options", {{"allow_flashboot", true}}}})}});
    p->close_input();
    const auto lines = p->all_json(30s);
    EXPECT_EQ(p->wait_exit(), 0);
    ASSERT_GE(lines.size(), 4u);
    const Json answer = lines.back();
    ASSERT_TRUE(answer.contains("ok")) << answer;
    EXPECT_EQ(answer["id"], 1);
    for (const char* part : {"wrote_flashboot", "wrote_code", "wrote_const", "wrote_config"})
        EXPECT_EQ(answer["ok"][part], true) << part;

    const std::vector<Json> evs(lines.begin(), lines.end() - 1);
    const auto seen = names(evs);
    EXPECT_EQ(seen.front(), "flash-log");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "upload-flags"), 1);
    EXPECT_GT(std::count(seen.begin(), seen.end(), "flash-progress"), 4);
    for (const Json& e : evs) {
        if (e["event"] == "flash-progress") {
            std::vector<std::string> keys;
            for (const auto& [k, v] : e["payload"].items()) keys.push_back(k);
            EXPECT_EQ(keys, (std::vector<std::string>{"label", "chunk_index", "total_chunks", "bytes_done",
                                                      "bytes_total"}));
        }
        if (e["event"] == "flash-log") {
            EXPECT_TRUE(e["payload"]["level"] == "info" || e["payload"]["level"] == "warn") << e;
        }
    }
    EXPECT_EQ(evs.back()["payload"]["msg"], "Firmware upload complete - chip rebooting");
    ASSERT_NE(c->boot_loader(), nullptr);
    EXPECT_TRUE(c->boot_loader()->state().finished);
}

// Reads lines until one satisfies `stop`; every line read is appended to `seen`.
bool read_until(RunnerProcess& p, std::vector<Json>& seen, const std::function<bool(const Json&)>& stop) {
    while (auto line = p.next_json(20s)) {
        seen.push_back(*line);
        if (stop(*line)) return true;
    }
    return false;
}

TEST_F(Commands, CancelFlashDuringAFlashAndTheNextFlashRuns) {
    bed.add_boot_loader({}, {1, 7});
    const std::string path = write_file("fw.mva", flash_image());
    auto p = start();
    p->send(Json{{"id", 1}, {"cmd", "flash_mva"}, {"args", at({1, 7}, {{"path", path}, {"options", Json::object()}})}});
    std::vector<Json> seen;
    ASSERT_TRUE(read_until(*p, seen, [](const Json& l) { return l.value("event", "") == "flash-progress"; }));
    p->send(Json{{"id", 2}, {"cmd", "cancel_flash"}});
    ASSERT_TRUE(read_until(*p, seen, [](const Json& l) { return l.value("id", 0) == 1; }));
    EXPECT_EQ(bare(seen.back()), err(std::string(kUploadCancelled)));
    const auto cancel = std::find_if(seen.begin(), seen.end(), [](const Json& l) { return l.value("id", 0) == 2; });
    ASSERT_NE(cancel, seen.end()) << "cancel_flash answers at once, before the flash ends";
    EXPECT_EQ(bare(*cancel), ok(nullptr));

    // The next flash clears the flag before its job starts, and runs.
    p->send(Json{{"id", 3},
                 {"cmd", "flash_mva"},
                 {"args", at({1, 7}, {{"path", path}, {"options", {{"dry_run", true}}}})}});
    p->close_input();
    seen.clear();
    ASSERT_TRUE(read_until(*p, seen, [](const Json& l) { return l.value("id", 0) == 3; }));
    EXPECT_TRUE(seen.back().contains("ok")) << seen.back();
    EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(Commands, ASecondFlashWhileOneRunsIsRefused) {
    auto c = bed.add_controller({}, kAt);
    const std::string path = write_file("fw.mva", flash_image());
    auto p = start();
    const Json args = at(kAt, {{"path", path}, {"options", Json::object()}});
    p->send(Json{{"id", 1}, {"cmd", "flash_mva"}, {"args", args}});
    std::vector<Json> seen;
    ASSERT_TRUE(read_until(*p, seen, [](const Json& l) { return l.value("event", "") == "flash-log"; }));
    p->send(Json{{"id", 2}, {"cmd", "flash_mva"}, {"args", args}});
    p->send(Json{{"id", 3}, {"cmd", "flash_mva"}, {"args", at({1, 7}, {{"path", path}, {"options", Json::object()}})}});
    p->close_input();
    ASSERT_TRUE(read_until(*p, seen, [](const Json& l) { return l.value("id", 0) == 1; }));
    EXPECT_TRUE(seen.back().contains("ok")) << seen.back();
    for (int id : {2, 3}) {
        const auto it = std::find_if(seen.begin(), seen.end(), [&](const Json& l) { return l.value("id", 0) == id; });
        ASSERT_NE(it, seen.end()) << "refused at once, while the first runs: " << id;
        EXPECT_EQ(bare(*it), err(flash_already_running_text()));
    }
    EXPECT_EQ(c->reset_requests(), 1u);
    EXPECT_EQ(p->wait_exit(), 0);
}

// ---- HID commands over hidapi's hidraw back end -------------------------------

Json ids(std::uint16_t vendor, std::uint16_t product) { return {{"vendorId", vendor}, {"productId", product}}; }

TEST_F(Commands, NothingAttached) {
    const auto out = answers({
        {"hid_request_device", ids(0x8888, 0x0001)},
        {"list_devices", Json::object()},
        {"wait_for_boot", {{"known", Json::array()}, {"timeoutMs", 0}}},
        {"get_report", at(kAt, {{"kind", "input"}, {"len", 1}})},
    });
    EXPECT_EQ(bare(out[0]), ok(false)) << "no HID device at all is no error";
    EXPECT_EQ(bare(out[1]), ok(Json::array()));
    EXPECT_EQ(bare(out[2]), ok(nullptr));
    EXPECT_EQ(bare(out[3]), err("không tìm thấy thiết bị tại bus 1 address 5"));
}

TEST_F(Commands, HidRequestCheckAndDisconnect) {
    auto c = bed.add_controller({}, kAt);
    const auto out = answers({
        {"hid_check_device", Json::object()},
        {"hid_request_device", ids(0x8888, 0x0002)},
        {"hid_request_device", ids(0x8888, 0x0001)},
        {"hid_check_device", Json::object()},
        // A held device that answers is kept, whatever the ids ask for.
        {"hid_request_device", ids(0x1234, 0x5678)},
        {"hid_disconnect_device", Json::object()},
        {"hid_check_device", Json::object()},
        {"hid_disconnect_device", Json::object()},
        {"hid_request_device", ids(0x1234, 0x5678)},
    });
    const Json expected[] = {ok(false), ok(false), ok(true), ok(true), ok(true),
                             ok(nullptr), ok(false), ok(nullptr), ok(false)};
    for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(bare(out[i]), expected[i]) << i;
}

TEST_F(Commands, HidReportsAndTheReportIdByte) {
    emu::ControllerConfig cfg;
    Bytes feature(64);
    for (std::size_t i = 0; i < feature.size(); ++i) feature[i] = static_cast<std::uint8_t>(0x10 + i);
    cfg.feature_report = feature;
    auto c = bed.add_controller(cfg, kAt);
    auto sub = [&](std::size_t from, std::size_t n) {
        return Bytes(feature.begin() + static_cast<std::ptrdiff_t>(from),
                     feature.begin() + static_cast<std::ptrdiff_t>(from + n));
    };
    const auto out = answers({
        {"hid_send_report", {{"reportId", 0}, {"data", Json::array()}}},
        {"hid_request_device", ids(0x8888, 0x0001)},
        {"hid_send_report", {{"reportId", 0}, {"data", {1, 2, 3}}}},
        {"hid_send_report", {{"reportId", 5}, {"data", Json::array()}}},
        // ID 0: hidraw leaves byte 0 as the ID and the report follows it.
        {"hid_receive_feature_report", {{"reportId", 0}, {"length", 8}}},
        {"hid_receive_feature_report", {{"reportId", 0}, {"length", 300}}},
        {"hid_receive_feature_report", {{"reportId", 0}, {"length", 0}}},
        // A numbered report comes back whole: its byte 0 is the device's.
        {"hid_receive_feature_report", {{"reportId", 0x10}, {"length", 4}}},
        {"hid_receive_feature_report", {{"reportId", 0x22}, {"length", 4}}},
        {"hid_receive_feature_report", {{"reportId", 0}, {"length", 1ull << 40}}},
    });
    EXPECT_EQ(bare(out[0]), err("Device not opened"));
    EXPECT_EQ(bare(out[1]), ok(true));
    EXPECT_EQ(bare(out[2]), ok(nullptr));
    EXPECT_EQ(bare(out[3]), ok(nullptr));
    EXPECT_EQ(bare(out[4]), ok(sub(0, 8)));
    EXPECT_EQ(bare(out[5]), ok(feature)) << "a shorter report gives a shorter answer";
    EXPECT_EQ(bare(out[6]), ok(Json::array()));
    EXPECT_EQ(bare(out[7]), ok(sub(1, 4))) << "byte 0 equals the ID: left out";
    EXPECT_EQ(bare(out[8]), ok(sub(0, 4))) << "byte 0 differs: kept";
    ASSERT_TRUE(out[9].contains("err")) << out[9];
    EXPECT_TRUE(out[9]["err"].get<std::string>().starts_with("HID get_feature_report fail: ")) << out[9];

    // What reached the device: output reports without the ID 0 byte, the
    // numbered one with it; feature requests of max(length, 256) bytes.
    const auto sets = transfers_of(*c, emu::TransferKind::SetReport);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].setup.value, 0x0200);
    EXPECT_EQ(sets[0].out, (Bytes{1, 2, 3}));
    EXPECT_EQ(sets[1].setup.value, 0x0205);
    EXPECT_EQ(sets[1].out, (Bytes{5}));
    std::vector<std::uint16_t> lengths;
    for (const auto& t : transfers_of(*c, emu::TransferKind::GetReport)) lengths.push_back(t.setup.length);
    // No probe among them: the one hid_request_device found nothing held.
    EXPECT_EQ(lengths, (std::vector<std::uint16_t>{256, 300, 256, 257, 257}));
}

TEST_F(Commands, HidDeviceThatStoppedAnsweringAndOneThatLeft) {
    emu::ControllerConfig cfg;
    cfg.hidraw_timeout = 200ms;
    auto c = bed.add_controller(cfg, kAt);
    auto p = start();
    test::OneCallAtATime call(*p);
    EXPECT_EQ(call("hid_request_device", ids(0x8888, 0x0001)), ok(true));
    // From now on no feature report is answered.
    c->add_fault(fault(emu::TransferKind::GetReport, emu::FaultAction::NoAnswer, 1000));
    EXPECT_EQ(call("hid_check_device", Json::object()), ok(false));
    const Json failed = call("hid_receive_feature_report", {{"reportId", 0}, {"length", 8}});
    ASSERT_TRUE(failed.contains("err")) << failed;
    EXPECT_TRUE(failed["err"].get<std::string>().starts_with("HID get_feature_report fail: hidapi error: ")) << failed;
    // Still held: a write goes through, and the check still probes it.
    EXPECT_EQ(call("hid_send_report", {{"reportId", 0}, {"data", {9}}}), ok(nullptr));
    EXPECT_EQ(call("hid_check_device", Json::object()), ok(false));
    // A new request drops it, lists the devices and opens it again.
    EXPECT_EQ(call("hid_request_device", ids(0x8888, 0x0001)), ok(true));
    EXPECT_GE(c->stats().opens, 2u);

    // Unplugged: the held device fails its probe, nothing matches any more.
    bed.unplug(c);
    EXPECT_EQ(call("hid_request_device", ids(0x8888, 0x0001)), ok(false));
    EXPECT_EQ(call("hid_check_device", Json::object()), ok(false));
    EXPECT_EQ(call("hid_send_report", {{"reportId", 0}, {"data", {9}}}), err("Device not opened"));
    // Plugged in again (a new node): found and opened.
    bed.add_controller({}, kAt);
    EXPECT_EQ(call("hid_request_device", ids(0x8888, 0x0001)), ok(true));
    EXPECT_EQ(call("hid_check_device", Json::object()), ok(true));
    p->close_input();
    EXPECT_EQ(p->wait_exit(), 0);
}

}  // namespace
}  // namespace tonvexa
