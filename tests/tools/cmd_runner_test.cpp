// tonvexa-cmd as other tests use it: a process fed JSON lines. Its own
// protocol (ids, bad lines, waits, windows and origins, the end of the input)
// and the dispatcher's selection and argument rules seen from outside.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "shell/args.hpp"
#include "shell/call.hpp"
#include "tools/command_runner.hpp"
#include "tools/runner_process.hpp"

namespace tonvexa {
namespace {

namespace fs = std::filesystem;
using test::RunnerProcess;

// A temporary directory of the test's own, given to the runner as TMPDIR.
class Runner : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        dir_ = fs::path(base ? base : "/tmp") /
               ("cmd-runner-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::unique_ptr<RunnerProcess> start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), TONVEXA_CMD_PATH);
        return std::make_unique<RunnerProcess>(args, std::vector<std::string>{"TMPDIR=" + dir_.string()});
    }
    // Feeds `lines`, closes the input, and gives every JSON output line and
    // the exit code.
    std::vector<Json> run(const std::vector<Json>& lines, std::optional<int>* code = nullptr) {
        auto p = start();
        for (const Json& l : lines) p->send(l);
        p->close_input();
        auto out = p->all_json();
        auto exit = p->wait_exit();
        if (code) *code = exit;
        else EXPECT_EQ(exit, 0);
        return out;
    }

    fs::path dir_;
};

// The answer lines by id (the id's JSON text).
std::map<std::string, Json> by_id(const std::vector<Json>& lines) {
    std::map<std::string, Json> out;
    for (const Json& l : lines)
        if (l.contains("id")) out[json_text(l["id"])] = l;
    return out;
}

std::string missing(const std::string& command, const std::string& key) {
    return invalid_args_text(key, command, missing_key_text(command, key));
}

TEST_F(Runner, DispatcherRulesSeenFromOutside) {
    struct Case {
        Json line;
        Json expect;  // the whole answer line
    } cases[] = {
        // Names are compared exactly.
        {{{"id", 1}, {"cmd", "List_devices"}}, {{"id", 1}, {"err", command_not_found_text("List_devices")}}},
        {{{"id", 2}, {"cmd", "list_devices "}}, {{"id", 2}, {"err", command_not_found_text("list_devices ")}}},
        // The first missing key in the table's order.
        {{{"id", 3}, {"cmd", "get_report"}, {"args", {{"bus", 1}, {"address", 2}, {"kind", "input"}}}},
         {{"id", 3}, {"err", missing("get_report", "len")}}},
        {{{"id", 4}, {"cmd", "hid_send_report"}, {"args", Json::object()}},
         {{"id", 4}, {"err", missing("hid_send_report", "reportId")}}},
        {{{"id", 5}, {"cmd", "send_report"}, {"args", {{"bus", 1}, {"address", 2}, {"data", {1}}, {"padTo", 0}}}},
         {{"id", 5}, {"err", missing("send_report", "kind")}}},
        // Out of range and of the wrong type.
        {{{"id", 6}, {"cmd", "read_report_descriptor"}, {"args", {{"bus", 256}, {"address", 1}}}},
         {{"id", 6}, {"err", invalid_args_text("bus", "read_report_descriptor", invalid_value_text(256, "u8"))}}},
        {{{"id", 7}, {"cmd", "get_report"}, {"args", {{"bus", -1}}}},
         {{"id", 7}, {"err", invalid_args_text("bus", "get_report", invalid_value_text(-1, "u8"))}}},
        {{{"id", 8}, {"cmd", "flash_mva"}, {"args", {{"bus", 1.5}}}},
         {{"id", 8}, {"err", invalid_args_text("bus", "flash_mva", invalid_type_text(1.5, "u8"))}}},
        {{{"id", 9}, {"cmd", "get_monitor_data"}, {"args", {{"bus", "1"}, {"address", 1}}}},
         {{"id", 9}, {"err", invalid_args_text("bus", "get_monitor_data", invalid_type_text("1", "u8"))}}},
        // A raw byte payload fails the first argument decoded by key.
        {{{"id", 10}, {"cmd", "save_temp_mva"}, {"bytes", {1, 2, 3}}},
         {{"id", 10},
          {"err", invalid_args_text("bytes", "save_temp_mva", bytes_payload_text("save_temp_mva", "bytes"))}}},
        {{{"id", 11}, {"cmd", "cancel_flash"}, {"bytes", Json::array()}}, {{"id", 11}, {"ok", nullptr}}},
        // Members no argument names change nothing.
        {{{"id", 12}, {"cmd", "hid_check_device"}, {"args", {{"state", true}, {"vendorId", "x"}}}},
         {{"id", 12}, {"ok", false}}},
        {{{"id", 13}, {"cmd", "wait_for_boot"}, {"args", {{"known", Json::array()}, {"timeoutMs", 0}, {"vendorId", 70000}}}},
         {{"id", 13}, {"err", invalid_args_text("vendorId", "wait_for_boot", invalid_value_text(70000, "u16"))}}},
        // The id comes back as it was given.
        {{{"id", "text-id"}, {"cmd", "cancel_flash"}}, {{"id", "text-id"}, {"ok", nullptr}}},
    };
    std::vector<Json> lines;
    for (const auto& c : cases) lines.push_back(c.line);
    const auto answers = by_id(run(lines));
    for (const auto& c : cases) {
        const std::string id = json_text(c.line["id"]);
        ASSERT_TRUE(answers.contains(id)) << id;
        EXPECT_EQ(answers.at(id), c.expect) << id;
    }
    EXPECT_EQ(answers.size(), std::size(cases));
}

TEST_F(Runner, CallsAreDispatchedInInputOrderAndBlockingOnesHoldTheNext) {
    // wait_for_boot blocks the event loop's thread (at least 400 ms); the
    // call after it is answered only once it has answered.
    auto out = run({{{"id", 1}, {"cmd", "wait_for_boot"}, {"args", {{"known", Json::array()}, {"timeoutMs", 0}}}},
                    {{"id", 2}, {"cmd", "save_temp_mva"}, {"args", {{"bytes", {1}}}}},
                    {{"id", 3}, {"cmd", "save_temp_mva"}, {"args", {{"bytes", {2}}}}}});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]["id"], 1);
    EXPECT_EQ(out[1]["id"], 2);
    EXPECT_EQ(out[2]["id"], 3);
    EXPECT_EQ(out[2]["ok"], (dir_ / "cloud_firmware.mva").string());
    std::ifstream in(dir_ / "cloud_firmware.mva", std::ios::binary);
    EXPECT_EQ(in.get(), 2) << "the second write came last";
}

TEST_F(Runner, BadLinesGetAClearErrorAndTheRestGoesOn) {
    std::optional<int> code;
    auto p = start();
    for (const std::string line : {"not json", "[1, 2]", R"({"cmd": "list_devices"})",
                                   R"({"id": 5, "cmd": 7})", R"({"id": 6, "cmd": "cancel_flash", "arg": {}})",
                                   R"({"id": 7, "cmd": "save_temp_mva", "bytes": [1, 300]})",
                                   R"({"id": 8, "cmd": "cancel_flash", "args": {}, "bytes": []})",
                                   R"({"id": 9, "cmd": "cancel_flash", "window": 3})", "", "   ",
                                   R"({"id": 10, "cmd": "cancel_flash"})"})
        p->send(line);
    p->close_input();
    auto out = p->all_json();
    code = p->wait_exit();
    EXPECT_EQ(code, 0);
    ASSERT_EQ(out.size(), 9u);
    // Lines without a usable id: an error line that names the input line.
    for (int k = 0; k < 3; ++k) {
        EXPECT_FALSE(out[k].contains("id")) << out[k].dump();
        EXPECT_TRUE(out[k]["err"].get<std::string>().starts_with("input line " + std::to_string(k + 1) + ": "))
            << out[k].dump();
    }
    const auto answers = by_id(out);
    for (int id : {5, 6, 7, 8, 9}) {
        ASSERT_TRUE(answers.contains(std::to_string(id))) << id;
        EXPECT_TRUE(answers.at(std::to_string(id)).contains("err")) << id;
    }
    EXPECT_NE(answers.at("6")["err"].get<std::string>().find("\"arg\""), std::string::npos);
    EXPECT_EQ(answers.at("10"), (Json{{"id", 10}, {"ok", nullptr}}));
}

TEST_F(Runner, DeeplyNestedLinesAreRefusedAndTheRestGoesOn) {
    // An argument the command does not even look at, nested a million deep:
    // copying or writing it would overflow the stack.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto p = start();
    p->send(R"({"id": 1, "cmd": "cancel_flash", "args": {"ignored": )" + nested(1'000'000) + "}}");
    // The deepest line taken: the object of the line, of "args", and 126 arrays.
    p->send(R"({"id": 2, "cmd": "cancel_flash", "args": {"ignored": )" + nested(126) + "}}");
    p->send(R"({"id": 3, "cmd": "cancel_flash", "args": {"ignored": )" + nested(127) + "}}");
    p->send(std::string(R"({"id": 4, "cmd": "cancel_flash"})"));
    p->close_input();
    auto out = p->all_json();
    EXPECT_EQ(p->wait_exit(), 0);
    ASSERT_EQ(out.size(), 4u);
    // Refusals are written at once, answers when the command has run.
    std::vector<Json> refused;
    for (const Json& line : out)
        if (!line.contains("id")) refused.push_back(line);
    EXPECT_EQ(refused, (std::vector<Json>{{{"err", "input line 1: the message is nested deeper than 128 levels"}},
                                          {{"err", "input line 3: the message is nested deeper than 128 levels"}}}));
    const auto answers = by_id(out);
    EXPECT_EQ(answers.at("2"), (Json{{"id", 2}, {"ok", nullptr}}));
    EXPECT_EQ(answers.at("4"), (Json{{"id", 4}, {"ok", nullptr}}));
}

TEST_F(Runner, WindowAndOriginOfTheCallingPage) {
    auto out = by_id(run({
        {{"id", 1}, {"cmd", "cancel_flash"}, {"window", "settings"}},
        {{"id", 2}, {"cmd", "cancel_flash"}, {"origin", "https://example.com/page"}},
        {{"id", 3}, {"cmd", "cancel_flash"}, {"origin", "local"}, {"window", "main"}},
        // Built-in commands of the shell go through its permission check.
        {{"id", 4}, {"cmd", "plugin:window|title"}},
        {{"id", 5}, {"cmd", "plugin:window|set_title"}, {"args", {{"title", "x"}}}},
        {{"id", 6}, {"cmd", "plugin:app|version"}, {"origin", "https://example.com"}},
    }));
    EXPECT_TRUE(out["1"].contains("err")) << out["1"].dump();
    ASSERT_TRUE(out["2"].contains("err")) << out["2"].dump();
    EXPECT_EQ(out["2"]["err"], foreign_page_text("cancel_flash", "https://example.com"));
    EXPECT_EQ(out["3"], (Json{{"id", 3}, {"ok", nullptr}}));
    EXPECT_EQ(out["4"], (Json{{"id", 4}, {"ok", "Tonvexa Suite — Arvello Portal"}}));
    EXPECT_EQ(out["5"], (Json{{"id", 5}, {"err", command_not_allowed_text("plugin:window|set_title")}}));
    EXPECT_EQ(out["6"], (Json{{"id", 6}, {"err", command_not_allowed_text("plugin:app|version")}}));

    // A window configured on the command line can call.
    auto p = start({"--window", "settings"});
    p->send(Json{{"id", 1}, {"cmd", "cancel_flash"}, {"window", "settings"}});
    p->close_input();
    EXPECT_EQ(p->all_json(), (std::vector<Json>{{{"id", 1}, {"ok", nullptr}}}));
    EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(Runner, EventsComeAsLinesInTheirTurn) {
    auto out = run({{{"id", 1}, {"cmd", "plugin:event|emit"}, {"args", {{"event", "flash-log"}, {"payload", {{"level", "info"}}}}}},
                    {{"wait_event", "flash-log"}},
                    {{"id", 2}, {"cmd", "cancel_flash"}}});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], (Json{{"event", "flash-log"}, {"payload", {{"level", "info"}}}}));
    EXPECT_EQ(out[1], (Json{{"id", 1}, {"ok", nullptr}}));
    EXPECT_EQ(out[2], (Json{{"id", 2}, {"ok", nullptr}}));
}

TEST_F(Runner, WaitLinesHoldTheInput) {
    auto p = start();
    // An interactive driver: the answer arrives before the input ends.
    p->send(Json{{"id", 1}, {"cmd", "cancel_flash"}});
    EXPECT_EQ(p->next_json(), (Json{{"id", 1}, {"ok", nullptr}}));
    p->send(Json{{"wait", 1}});
    p->send(Json{{"wait", 2}});                          // never sent
    p->send(Json{{"wait_event", "flash-log"}, {"timeout_ms", 50}});  // never comes
    p->send(Json{{"wait", 1}, {"wait_event", "x"}});
    p->send(Json{{"id", 2}, {"cmd", "cancel_flash"}});
    p->close_input();
    auto out = p->all_json();
    EXPECT_EQ(p->wait_exit(), 0);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_NE(out[0]["err"].get<std::string>().find("no call with id 2"), std::string::npos) << out[0];
    EXPECT_NE(out[1]["err"].get<std::string>().find("flash-log"), std::string::npos) << out[1];
    EXPECT_TRUE(out[2]["err"].get<std::string>().starts_with("input line 5: ")) << out[2];
    EXPECT_EQ(out[3], (Json{{"id", 2}, {"ok", nullptr}}));
}

TEST_F(Runner, BadCommandLineIsRefused) {
    auto p = start({"--bogus"});
    p->close_input();
    EXPECT_EQ(p->wait_exit(), 64);
    EXPECT_FALSE(tools::parse_runner_options({"--timeout-ms", "-3"}));
    EXPECT_FALSE(tools::parse_runner_options({"--timeout-ms"}));
    auto ok = tools::parse_runner_options({"--timeout-ms", "250", "--window", "a", "--window", "b"});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->drain_timeout.count(), 250);
    EXPECT_EQ(ok->extra_windows, (std::vector<std::string>{"a", "b"}));
}

TEST_F(Runner, SaveAndDownloadWriteTheOneTemporaryFile) {
    // A plain Python HTTP server on a free loopback port, serving dir_/www.
    fs::create_directories(dir_ / "www");
    std::string image(300, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
    std::ofstream(dir_ / "www" / "fw.mva", std::ios::binary) << image;
    RunnerProcess server({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                          (dir_ / "www").string()});
    auto banner = server.next_line(std::chrono::seconds(10));
    ASSERT_TRUE(banner) << "no http.server";
    const auto port_at = banner->find("port ");
    ASSERT_NE(port_at, std::string::npos) << *banner;
    const std::string port = std::to_string(std::stoi(banner->substr(port_at + 5)));
    const std::string base = "http://127.0.0.1:" + port;

    const auto out = by_id(run({
        {{"id", 1}, {"cmd", "save_temp_mva"}, {"args", {{"bytes", {1, 2, 3}}}}},
        {{"id", 2}, {"cmd", "download_mva_url"}, {"args", {{"url", base + "/fw.mva"}}}},
        {{"id", 3}, {"cmd", "download_mva_url"}, {"args", {{"url", base + "/missing.mva"}}}},
    }));
    const std::string path = (dir_ / "cloud_firmware.mva").string();
    EXPECT_EQ(out.at("1"), (Json{{"id", 1}, {"ok", path}}));
    EXPECT_EQ(out.at("2"), (Json{{"id", 2}, {"ok", path}}));
    EXPECT_EQ(out.at("3"),
              (Json{{"id", 3}, {"err", "HTTP download fail: " + base + "/missing.mva: status code 404"}}));
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), image) << "the 404 left the download in place";
}

#ifdef TONVEXA_EMULATE_PATH
// The pairing other tests rely on: the runner under tonvexa-emulate.
TEST_F(Runner, UnderTheEmulatorRunner) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the emulated bus (umockdev's worker thread) is not checked under ThreadSanitizer";
#endif
    // umockdev makes its testbed, ioctl sockets included, under TMPDIR: a
    // short one keeps the socket paths within their 108 bytes whatever the
    // build directory is.
    struct ShortDir {
        std::string path;
        ShortDir() {
            char name[] = "/tmp/tvx-XXXXXX";
            if (::mkdtemp(name) != nullptr) path = name;
        }
        ~ShortDir() {
            std::error_code ec;
            if (!path.empty()) fs::remove_all(path, ec);
        }
    } short_dir;
    ASSERT_FALSE(short_dir.path.empty());
    const fs::path scenario = dir_ / "scenario.json";
    std::ofstream(scenario) << R"({"devices": [{"id": "ctrl", "bus": 1, "address": 5,
        "monitor": {"levels": [8388607, 0, 0, 0, 0, 0, 0], "gate": 3}},
        {"kind": "boot_loader", "bus": 1, "address": 7}]})";
    auto p = std::make_unique<RunnerProcess>(
        std::vector<std::string>{TONVEXA_EMULATE_PATH, "--timeout", "30", scenario.string(), "--", TONVEXA_CMD_PATH},
        std::vector<std::string>{"TMPDIR=" + short_dir.path});
    p->send(Json{{"id", 1}, {"cmd", "list_devices"}});
    p->send(Json{{"id", 2}, {"cmd", "get_monitor_data"}, {"args", {{"bus", 1}, {"address", 5}}}});
    p->send(Json{{"wait", 2}});
    p->send(Json{{"id", 3}, {"cmd", "hid_request_device"}, {"args", {{"vendorId", 0x8888}, {"productId", 1}}}});
    p->close_input();
    auto out = by_id(p->all_json());
    EXPECT_EQ(p->wait_exit(), 0);
    ASSERT_TRUE(out["1"].contains("ok")) << out["1"];
    ASSERT_EQ(out["1"]["ok"].size(), 2u) << out["1"];
    std::set<int> products;
    for (const Json& d : out["1"]["ok"]) products.insert(d["product_id"].get<int>());
    EXPECT_EQ(products, (std::set<int>{1, 0x2244}));
    ASSERT_TRUE(out["2"].contains("ok")) << out["2"];
    EXPECT_EQ(out["2"]["ok"]["in_l"], 0.0);
    EXPECT_EQ(p->other_lines, (std::vector<std::string>{"gate_state_raw = 3"}));
    EXPECT_EQ(out["3"], (Json{{"id", 3}, {"ok", true}}));
}
#endif

// In-process: a command that never answers is given up at the drain
// time-out, with an error line for it and exit code 2.
TEST(RunnerDrain, PendingCallsAreBoundedAtTheEndOfInput) {
    static std::vector<Responder> held;
    AppBuilder builder = tools::runner_builder();
    builder.invoke_handler([](Call& call) {
        if (call.name != "never") return false;
        held.push_back(call.reply);
        return true;
    });
    tools::RunnerOptions options;
    options.drain_timeout = std::chrono::milliseconds(200);
    std::string input = R"({"id": 1, "cmd": "never"})" "\n" R"({"id": 2, "cmd": "nothing"})" "\n";
    std::FILE* in = fmemopen(input.data(), input.size(), "r");
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    const auto start = std::chrono::steady_clock::now();
    const int code = tools::run_command_runner(in, out, std::move(builder), std::move(*tools::runner_context(options)), options);
    std::fclose(in);
    std::fclose(out);
    const std::string output(text, size);
    std::free(text);
    EXPECT_EQ(code, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(output.find(R"({"id":2,"err":"Command nothing not found"})"), std::string::npos) << output;
    EXPECT_NE(output.find(R"({"id":1,"err":"tonvexa-cmd: no answer within 200 ms after the end of the input"})"),
              std::string::npos)
        << output;
}

}  // namespace
}  // namespace tonvexa
