#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "emulator/scenario.hpp"

namespace tonvexa::emu {
namespace {

Scenario parse(const char* text) { return parse_scenario(Json::parse(text)); }

TEST(Scenario, ReadsEveryPartOfADevice) {
    const Scenario s = parse(R"({
      "devices": [
        {"id": "ctrl", "product_id": "0x1234", "bus": 2, "address": 7,
         "manufacturer": null, "serial": "S1", "strings_unreadable": true,
         "interfaces": [{"number": 0, "class": 255}, {"number": 1, "alternate": 1, "endpoints": 0}],
         "report_descriptor": {"length": 600}, "kernel_driver": true, "open_error": "EACCES",
         "feature_report": "01 02 0a", "hidraw_timeout_ms": 250,
         "monitor": {"levels": [1, 2, 3, 4, 5, 6, 7], "gate": -1, "reply_length": 36, "header": "A55AF9",
                     "steps": [{"after_ms": 100, "levels_db": [0, null, -6.02, 0, 0, 0, 0]}],
                     "repeat": true, "on_signal": [{"gate": 5}]},
         "reset": {"ack": false, "reappear": "same_address", "appear_after_ms": 50,
                   "boot_loader": {"flags": ["55555555", [1, 2, 3, 4]], "ack_faults": [{"section": "Code", "chunk": 2, "value": 0}], "controller_returns_ms": 400}},
         "faults": [{"kind": "monitor_reply", "index": 1, "count": 2, "action": "short", "length": 20}]},
        {"kind": "boot_loader", "present": false, "erase_time_ms": 5, "flag_reply_length": 11}
      ],
      "steps": [{"at_ms": 300, "plug": "dev1"}, {"at_ms": 500, "unplug": "ctrl"}],
      "flash_dump": "out/flash.json", "timeout_ms": 9000
    })");
    ASSERT_EQ(s.devices.size(), 2u);
    const DeviceSpec& c = s.devices[0];
    EXPECT_EQ(c.id, "ctrl");
    EXPECT_EQ(c.controller.product_id, 0x1234);
    EXPECT_EQ(c.where, (Location{2, 7}));
    EXPECT_FALSE(c.controller.manufacturer.has_value());
    EXPECT_EQ(c.controller.product, "Arvello DSP Controller");  // default kept
    EXPECT_TRUE(c.controller.strings_unreadable);
    ASSERT_EQ(c.controller.interfaces.size(), 2u);
    EXPECT_EQ(c.controller.interfaces[0].cls, 255);
    EXPECT_EQ(c.controller.interfaces[1].alternate, 1);
    EXPECT_EQ(c.controller.report_descriptor.size(), 600u);
    EXPECT_EQ(c.controller.report_descriptor.back(), 0xC0);  // still ends its collection
    EXPECT_TRUE(c.controller.kernel_driver);
    EXPECT_EQ(c.controller.open_errno, EACCES);
    EXPECT_EQ(c.controller.feature_report, (Bytes{1, 2, 10}));
    EXPECT_EQ(c.controller.hidraw_timeout, Millis(250));
    EXPECT_EQ(c.controller.monitor.words.levels[6], 7u);
    EXPECT_EQ(c.controller.monitor.words.gate, -1);
    EXPECT_EQ(c.controller.monitor.reply_length, 36u);
    EXPECT_EQ(c.controller.monitor.header[2], 0xF9);
    ASSERT_EQ(c.level_steps.size(), 1u);
    EXPECT_EQ(c.level_steps[0].after, Millis(100));
    EXPECT_EQ(c.level_steps[0].levels->at(0), 8388607u);
    EXPECT_EQ(c.level_steps[0].levels->at(1), 0u);
    EXPECT_FALSE(c.level_steps[0].gate.has_value());
    EXPECT_TRUE(c.repeat_steps);
    ASSERT_EQ(c.on_signal.size(), 1u);
    EXPECT_EQ(c.on_signal[0].gate, 5);
    EXPECT_FALSE(c.controller.reset.ack);
    EXPECT_EQ(c.controller.reset.reappear, Reappear::SameAddress);
    ASSERT_TRUE(c.controller.reset.boot);
    ASSERT_EQ(c.controller.reset.boot->flags.size(), 2u);
    EXPECT_EQ(c.controller.reset.boot->flags[1][3], 4);
    EXPECT_EQ(c.controller.reset.boot->ack_faults.at(0).chunk, 2u);
    EXPECT_EQ(c.controller.reset.boot->controller_returns, Millis(400));
    ASSERT_EQ(c.controller.faults.size(), 1u);
    EXPECT_EQ(c.controller.faults[0].kind, TransferKind::MonitorReply);
    EXPECT_EQ(c.controller.faults[0].action, FaultAction::Short);
    EXPECT_EQ(c.controller.faults[0].length, 20u);

    const DeviceSpec& b = s.devices[1];
    EXPECT_EQ(b.id, "dev1");
    EXPECT_EQ(b.kind, DeviceSpec::Kind::BootLoader);
    EXPECT_FALSE(b.present);
    EXPECT_EQ(b.boot.vendor_id, 0x0000);
    EXPECT_EQ(b.boot.erase_time, Millis(5));
    EXPECT_EQ(b.boot.flag_reply_length, 11u);

    ASSERT_EQ(s.steps.size(), 2u);
    EXPECT_EQ(s.steps[0].action, BusStep::Action::Plug);
    EXPECT_EQ(s.steps[1].device, "ctrl");
    EXPECT_EQ(s.flash_dump, "out/flash.json");
    EXPECT_EQ(s.timeout, Millis(9000));
}

TEST(Scenario, RefusesMistakesNamingWhere) {
    struct Case {
        const char* json;
        const char* message;
    };
    const Case cases[] = {
        {R"({"devices": [{"kind": "printer"}]})", "devices[0].kind"},
        {R"({"devices": [{"vendorid": 1}]})", "devices[0].vendorid: unknown member"},
        {R"({"devices": [{"product_id": 70000}]})", "devices[0].product_id: 70000 is out of range"},
        {R"({"devices": [{"product_id": "12ab"}]})", "devices[0].product_id: expected an integer"},
        {R"({"devices": [{"monitor": {"levels": [1, 2]}}]})", "devices[0].monitor.levels: expected 7 numbers"},
        {R"({"devices": [{"monitor": {"levels": [1,2,3,4,5,6,7], "levels_db": [0,0,0,0,0,0,0]}}]})",
         "give levels or levels_db"},
        {R"({"devices": [{"monitor": {"steps": [{"after_ms": 0}], "repeat": true}}]})", "at least 10 ms"},
        {R"({"devices": [{"faults": [{"kind": "frame"}]}]})", "devices[0].faults[0].action: missing"},
        {R"({"devices": [{"faults": [{"action": "explode"}]}]})", "unknown fault action \"explode\""},
        {R"({"devices": [{"feature_report": "0g"}]})", "devices[0].feature_report: expected hex digits"},
        {R"({"devices": [{"kind": "boot_loader", "flags": ["5555"]}]})", "devices[0].flags[0]: expected 4 flag bytes"},
        {R"({"devices": [{"kind": "boot_loader", "monitor": {}}]})", "devices[0].monitor: unknown member"},
        {R"({"devices": [{"report_descriptor": {"length": 31}}]})", "a grown descriptor has at least"},
        {R"({"devices": [{"id": "a"}, {"id": "a"}]})", "two devices named \"a\""},
        {R"({"devices": [], "steps": [{"unplug": "x"}]})", "steps[0]: no device named \"x\""},
        {R"({"devices": [{"id": "x"}], "steps": [{"at_ms": 1}]})", "steps[0]: expected one of plug or unplug"},
        {R"({"device": []})", "device: unknown member"},
        {R"([])", "expected an object"},
    };
    for (const Case& c : cases) {
        try {
            parse(c.json);
            ADD_FAILURE() << "accepted: " << c.json;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::strstr(e.what(), c.message), nullptr) << c.json << "\n  gave: " << e.what();
        }
    }
}

TEST(Scenario, LevelWordsOfDecibels) {
    struct Case {
        double db;
        std::uint32_t word;
    };
    const Case cases[] = {{0.0, 8388607}, {-6.020599, 4194304}, {-138.474, 1}, {-400.0, 0}, {60.0, 0xFFFFFFFFu}};
    for (const Case& c : cases) EXPECT_EQ(level_word_of_db(c.db), c.word) << c.db;
}

TEST(Scenario, BootLoaderJsonShowsSectionsInFlashOrder) {
    BootLoaderState st;
    st.frames.push_back({"constdat", Bytes(256, 0)});
    st.frame_counts["constdat"] = 1;
    SectionRecord sec;
    sec.label = "Const";
    sec.tag = "constdat";
    sec.size = 4096 + 10;
    sec.chunks = {Bytes(4096, 0xBB), Bytes(4096, 0xAA)};  // arrive as 1, 0
    st.sections.push_back(sec);
    st.flash["Const"] = sec.flash();
    const Json j = boot_loader_json(st);
    EXPECT_EQ(j["sections"][0]["chunks"], 2);
    EXPECT_EQ(j["sections"][0]["size"], 4106);
    EXPECT_EQ(j["sections"][0]["address"], nullptr);
    const std::string flash = j["flash"]["Const"];
    ASSERT_EQ(flash.size(), 2u * 4106);
    EXPECT_EQ(flash.substr(0, 4), "aaaa");
    EXPECT_EQ(flash.substr(2 * 4096, 4), "bbbb");
}

// The scenarios kept in the tree (for trying the program without a
// controller, and for other tests) stay readable.
TEST(Scenario, FilesInTheTreeAreValid) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(TONVEXA_SCENARIO_DIR)) {
        if (entry.path().extension() != ".json") continue;
        EXPECT_NO_THROW(load_scenario(entry.path())) << entry.path();
        ++n;
    }
    EXPECT_GE(n, 1u);
}

}  // namespace
}  // namespace tonvexa::emu
