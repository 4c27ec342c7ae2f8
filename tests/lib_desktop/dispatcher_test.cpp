// The command table through the headless shell: selection by exact name,
// argument decoding in table order (the first failure answered, nothing of
// the body run), answers, cancel_flash, and the two asynchronous tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>

#include "lib_desktop/dispatcher.hpp"
#include "lib_desktop/setup.hpp"
#include "lib_desktop/state.hpp"
#include "lib_desktop/tasks.hpp"
#include "shell/args.hpp"
#include "tests/shell/fixture.hpp"

namespace tonvexa {
namespace {

namespace fs = std::filesystem;

// The two shared states as the set-up step registers them.
AppBuilder command_app(CommandHandler handler = &dispatch_command) {
    AppBuilder b;
    b.setup([](App& app) -> Result<void> {
         register_command_state(app);
         return {};
     })
        .invoke_handler(std::move(handler));
    return b;
}

class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        dir_ = fs::path(base ? base : "/tmp") /
               ("dispatcher-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(::getpid()));
        fs::create_directories(dir_);
        old_tmpdir_ = base ? base : "";
        ::setenv("TMPDIR", dir_.c_str(), 1);
        app_ = std::make_unique<test::HeadlessApp>(command_app());
        // The set-up step runs when the loop first runs.
        ASSERT_TRUE(app_->run_until([&] { return flag() != nullptr; }));
    }
    void TearDown() override {
        app_.reset();
        ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        fs::remove_all(dir_);
    }
    std::shared_ptr<CancelFlag> flag() { return app_->app().state().get<CancelFlag>(); }
    Result<Json> call(const std::string& name, CallPayload payload = Json::object()) {
        return app_->call(name, std::move(payload));
    }

    fs::path dir_;
    std::string old_tmpdir_;
    std::unique_ptr<test::HeadlessApp> app_;
};

std::string missing(const std::string& command, const std::string& key) {
    return invalid_args_text(key, command, missing_key_text(command, key));
}

TEST_F(Dispatcher, NamesAreComparedExactly) {
    for (const std::string name : {"List_devices", "list_devices ", "LIST_DEVICES", "", "cancel-flash", "flash"}) {
        const auto r = call(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), command_not_found_text(name));
    }
}

TEST_F(Dispatcher, MissingKeysAreReportedInTableOrder) {
    struct Case {
        std::string command;
        Json args;
        std::string key;
    } cases[] = {
        {"get_report", {{"bus", 1}, {"address", 2}, {"kind", "input"}}, "len"},
        {"get_report", Json::object(), "bus"},
        {"hid_send_report", Json::object(), "reportId"},
        {"hid_send_report", {{"reportId", 1}}, "data"},
        {"hid_receive_feature_report", {{"reportId", 1}}, "length"},
        {"hid_request_device", {{"productId", 1}}, "vendorId"},
        {"hid_request_device", {{"vendorId", 1}}, "productId"},
        {"read_report_descriptor", {{"bus", 1}}, "address"},
        // Every argument is decoded before the device is opened.
        {"send_report", {{"bus", 1}, {"address", 2}, {"data", {1}}, {"padTo", 0}}, "kind"},
        {"send_report", {{"bus", 1}, {"address", 2}, {"kind", "output"}, {"data", {1}}}, "padTo"},
        {"reset_to_boot", {{"bus", 1}, {"address", 2}}, "payloadLen"},
        {"wait_for_boot", {{"timeoutMs", 0}}, "known"},
        {"wait_for_boot", {{"known", Json::array()}}, "timeoutMs"},
        {"inspect_mva", Json::object(), "path"},
        {"save_temp_mva", Json::object(), "bytes"},
        {"download_mva_url", {{"URL", "http://127.0.0.1/"}}, "url"},
        {"get_monitor_data", {{"address", 2}}, "bus"},
        {"get_monitor_data", {{"bus", 1}}, "address"},
        {"flash_mva", {{"address", 2}, {"path", "x"}, {"options", Json::object()}}, "bus"},
        {"flash_mva", {{"bus", 1}, {"address", 2}, {"options", Json::object()}}, "path"},
    };
    for (const auto& c : cases) {
        const auto r = call(c.command, c.args);
        ASSERT_FALSE(r) << c.command << " " << c.args.dump();
        EXPECT_EQ(r.error(), missing(c.command, c.key)) << c.args.dump();
    }
    EXPECT_FALSE(fs::exists(dir_ / "cloud_firmware.mva"));
}

TEST_F(Dispatcher, ValuesOfTheWrongTypeOrRangeAreRefused) {
    struct Case {
        std::string command;
        std::string key;
        Json value;
        std::string message;
    } cases[] = {
        {"read_report_descriptor", "bus", 256, invalid_value_text(256, "u8")},
        {"read_report_descriptor", "bus", -1, invalid_value_text(-1, "u8")},
        {"read_report_descriptor", "bus", 1.5, invalid_type_text(1.5, "u8")},
        {"read_report_descriptor", "bus", "1", invalid_type_text("1", "u8")},
        {"read_report_descriptor", "bus", nullptr, invalid_type_text(nullptr, "u8")},
        {"get_monitor_data", "bus", 256, invalid_value_text(256, "u8")},
        {"flash_mva", "bus", -1, invalid_value_text(-1, "u8")},
        {"flash_mva", "path", 5, invalid_type_text(5, "a string")},
        {"hid_request_device", "vendorId", 65536, invalid_value_text(65536, "u16")},
        {"wait_for_boot", "vendorId", "x", invalid_type_text("x", "u16")},
        {"wait_for_boot", "vendorId", 70000, invalid_value_text(70000, "u16")},
        {"get_report", "len", -1, invalid_value_text(-1, "u64")},
        {"save_temp_mva", "bytes", Json::array({1, 256}), invalid_value_text(256, "u8")},
        {"save_temp_mva", "bytes", "AAEC", invalid_type_text("AAEC", "a sequence")},
        {"hid_send_report", "data", Json::array({-1}), invalid_value_text(-1, "u8")},
    };
    for (const auto& c : cases) {
        Json args = {{"bus", 1},
                     {"address", 2},
                     {"path", "/nonexistent.mva"},
                     {"options", Json::object()},
                     {"vendorId", 1},
                     {"productId", 1},
                     {"known", Json::array()},
                     {"timeoutMs", 0},
                     {"kind", "input"},
                     {"len", 1},
                     {"bytes", Json::array({1})},
                     {"reportId", 0},
                     {"data", Json::array({1})}};
        args[c.key] = c.value;
        const auto r = call(c.command, args);
        ASSERT_FALSE(r) << c.command << " " << c.key;
        EXPECT_EQ(r.error(), invalid_args_text(c.key, c.command, c.message));
    }
    EXPECT_FALSE(fs::exists(dir_ / "cloud_firmware.mva"));
}

TEST_F(Dispatcher, OptionalVendorIdMayBeAbsentOrNull) {
    for (const Json& args : {Json{{"known", Json::array()}, {"timeoutMs", 0}},
                             Json{{"known", Json::array()}, {"timeoutMs", 0}, {"vendorId", nullptr}},
                             Json{{"known", Json::array()}, {"timeoutMs", 0}, {"vendorId", 1234}}}) {
        const auto r = call("wait_for_boot", args);
        // No boot loader here: null, or the listing's own error on a machine
        // without USB access; never an argument error.
        if (!r) EXPECT_FALSE(r.error().starts_with("invalid args")) << r.error();
        else EXPECT_TRUE(r->is_null()) << r->dump();
    }
}

TEST_F(Dispatcher, BytesPayloadFailsTheFirstArgumentDecodedByKey) {
    const Bytes raw{1, 2, 3};
    struct Case {
        std::string command, key;
    } cases[] = {{"get_report", "bus"}, {"save_temp_mva", "bytes"}, {"hid_send_report", "reportId"},
                 {"flash_mva", "bus"},  {"wait_for_boot", "known"}, {"download_mva_url", "url"}};
    for (const auto& c : cases) {
        const auto r = call(c.command, raw);
        ASSERT_FALSE(r) << c.command;
        EXPECT_EQ(r.error(), invalid_args_text(c.key, c.command, bytes_payload_text(c.command, c.key)));
    }
    // Commands with no key of their own run as usual.
    const auto r = call("cancel_flash", raw);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(flag()->is_set());
    ASSERT_TRUE(call("hid_check_device", raw));
}

TEST_F(Dispatcher, ExtraMembersChangeNothing) {
    const auto r = call("save_temp_mva", Json{{"bytes", {7, 8}}, {"state", 1}, {"path", "/etc/passwd"}, {"Bytes", 3}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json((dir_ / "cloud_firmware.mva").string()));
    std::ifstream in(dir_ / "cloud_firmware.mva", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\x07\x08");

    const auto c = call("cancel_flash", Json{{"state", false}});
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->is_null());
    EXPECT_TRUE(flag()->is_set());
}

TEST_F(Dispatcher, HidCommandsWithoutADevice) {
    EXPECT_EQ(call("hid_check_device").value(), Json(false));
    EXPECT_EQ(call("hid_disconnect_device").value(), Json(nullptr));
    EXPECT_EQ(call("hid_send_report", Json{{"reportId", 0}, {"data", Json::array()}}).error(), "Device not opened");
    EXPECT_EQ(call("hid_receive_feature_report", Json{{"reportId", 0}, {"length", 8}}).error(), "Device not opened");
}

TEST_F(Dispatcher, BodyErrorsPassUnchanged) {
    EXPECT_EQ(call("inspect_mva", Json{{"path", (dir_ / "none.mva").string()}}).error(),
              "No such file or directory (os error 2)");
    const auto r = call("download_mva_url", Json{{"url", "ftp://127.0.0.1/fw.mva"}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("HTTP download fail: ")) << r.error();
}

TEST_F(Dispatcher, CancelFlashSetsTheFlagAndTheNextFlashClearsIt) {
    ASSERT_FALSE(flag()->is_set());
    EXPECT_EQ(call("cancel_flash").value(), Json(nullptr));
    EXPECT_TRUE(flag()->is_set());
    EXPECT_EQ(call("cancel_flash").value(), Json(nullptr));
    EXPECT_TRUE(flag()->is_set()) << "no flash runs: the flag stays set";

    // A refused flash_mva leaves the flag as it was.
    ASSERT_FALSE(call("flash_mva", Json{{"address", 1}, {"path", "x"}, {"options", Json::object()}}));
    EXPECT_TRUE(flag()->is_set());

    // One that starts its job clears it first; this job fails at once on
    // the missing file, with the file's own error text.
    const auto r =
        call("flash_mva",
             Json{{"bus", 1}, {"address", 2}, {"path", (dir_ / "none.mva").string()}, {"options", Json::object()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(flag()->is_set());
}

TEST_F(Dispatcher, DecodeOnlyCheckAgreesWithTheCallAndRunsNothing) {
    struct Failing {
        std::string command;
        CallPayload payload;
    } failing[] = {
        {"get_report", Json{{"bus", 1}, {"address", 2}, {"kind", "input"}}},
        {"get_report", Json{{"bus", 256}}},
        {"hid_send_report", Json::object()},
        {"hid_receive_feature_report", Json{{"reportId", 1}, {"length", -1}}},
        {"wait_for_boot", Json{{"known", {1}}}},
        {"wait_for_boot", Json{{"known", Json::array()}, {"timeoutMs", 1}, {"vendorId", "x"}}},
        {"save_temp_mva", Bytes{1, 2}},
        {"flash_mva", Bytes{}},
        {"flash_mva", Json{{"bus", 1}, {"address", 2}, {"path", "x"}}},
        {"flash_mva", Json{{"bus", 1}, {"address", 2}, {"path", "x"}, {"options", 5}}},
        {"flash_mva", Json{{"bus", 1}, {"address", 2}, {"path", "x"}, {"options", {true, true, true, true}}}},
        {"get_monitor_data", Json{{"bus", "1"}}},
        {"send_report", Json{{"bus", 1}, {"address", 2}, {"kind", "output"}, {"data", "AA"}, {"padTo", 0}}},
        {"List_devices", Json::object()},
    };
    for (const auto& c : failing) {
        const auto checked = check_command_arguments(c.command, c.payload);
        const auto called = call(c.command, c.payload);
        ASSERT_FALSE(called) << c.command;
        ASSERT_FALSE(checked) << c.command << ": " << checked->dump();
        EXPECT_EQ(checked.error(), called.error()) << c.command;
    }

    struct Passing {
        std::string command;
        CallPayload payload;
        Json decoded;
    } passing[] = {
        {"flash_mva",
         Json{{"options", {true}}, {"path", "p"}, {"address", 2}, {"bus", 1}, {"extra", 1}},
         {{"bus", 1},
          {"address", 2},
          {"path", "p"},
          {"options", {{"dry_run", true}, {"allow_flashboot", false}, {"ignore_flags", false}}}}},
        {"wait_for_boot",
         Json{{"known", {"1:2"}}, {"timeoutMs", 5}},
         {{"known", {"1:2"}}, {"timeoutMs", 5}, {"vendorId", nullptr}}},
        {"send_report",
         Json{{"bus", 0}, {"address", 255}, {"kind", "Feature"}, {"data", Json::array()}, {"padTo", 99999999999}},
         {{"bus", 0}, {"address", 255}, {"kind", "Feature"}, {"data", Json::array()}, {"padTo", 99999999999}}},
        {"save_temp_mva", Json{{"bytes", {1, 2}}}, {{"bytes", {1, 2}}}},
        {"download_mva_url", Json{{"url", "http://127.0.0.1:1/"}}, {{"url", "http://127.0.0.1:1/"}}},
        {"hid_send_report", Json{{"reportId", 3}, {"data", {9}}}, {{"reportId", 3}, {"data", {9}}}},
        {"cancel_flash", Json::object(), Json::object()},
        {"list_devices", Bytes{1}, Json::object()},
    };
    for (const auto& c : passing) {
        const auto checked = check_command_arguments(c.command, c.payload);
        ASSERT_TRUE(checked) << c.command << ": " << checked.error();
        EXPECT_EQ(*checked, c.decoded) << c.command;
    }
    // Nothing ran: no file, the flag as it was.
    EXPECT_FALSE(fs::exists(dir_ / "cloud_firmware.mva"));
    EXPECT_FALSE(flag()->is_set());
}

// A flash job that waits until the test lets it go.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> started{0};
    void wait() {
        ++started;
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
    }
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

class Tasks : public ::testing::Test {
protected:
    // An app whose flash_mva and get_monitor_data use the given jobs.
    void start(FlashJobRunner flash, MonitorJobRunner monitor = {}) {
        app_ = std::make_unique<test::HeadlessApp>(command_app([flash, monitor](Call& call) {
            if (call.name == "flash_mva") {
                start_flash_task(std::move(call), flash);
                return true;
            }
            if (call.name == "get_monitor_data") {
                start_monitor_task(std::move(call), monitor);
                return true;
            }
            return dispatch_command(call);
        }));
    }
    // Sends a call and collects its answer without waiting for it.
    std::shared_ptr<std::optional<Result<Json>>> send(const std::string& name, Json args) {
        auto answer = std::make_shared<std::optional<Result<Json>>>();
        app_->shell->call("main", "local", name, std::move(args), [answer](const Result<Json>& a) { *answer = a; });
        return answer;
    }
    // Runs the loop until `cond` holds; it may become true on another thread
    // without any work for the loop, so it is looked at every 20 ms.
    bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            app_->shell->run_until(cond, std::chrono::milliseconds(20));
        }
        return true;
    }
    std::unique_ptr<test::HeadlessApp> app_;
};

const Json kFlashArgs = {{"bus", 3}, {"address", 9}, {"path", "/fw.mva"}, {"options", Json{{"dry_run", true}}}};

TEST_F(Tasks, TheFlashJobGetsTheDecodedCallAndAClearedFlag) {
    std::optional<FlashJob> seen;
    bool flag_at_start = true;
    start([&](FlashJob job) -> Result<FlashResult> {
        flag_at_start = job.cancel->is_set();
        seen = job;
        return fail("Upload cancelled");
    });
    ASSERT_TRUE(app_->call("cancel_flash"));
    const auto r = app_->call("flash_mva", kFlashArgs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Upload cancelled");
    ASSERT_TRUE(seen);
    EXPECT_FALSE(flag_at_start);
    EXPECT_EQ(seen->bus, 3);
    EXPECT_EQ(seen->address, 9);
    EXPECT_EQ(seen->path, "/fw.mva");
    EXPECT_TRUE(seen->options.dry_run);
    EXPECT_FALSE(seen->options.allow_flashboot);
    EXPECT_TRUE(seen->app != nullptr);
    EXPECT_EQ(seen->cancel, app_->app().state().get<CancelFlag>()) << "the job shares the registered flag";
}

TEST_F(Tasks, AJobThatThrowsBecomesTheJoinFailureText) {
    start([](FlashJob) -> Result<FlashResult> { throw std::runtime_error("boom"); },
          [](MonitorJob) -> Result<MonitorData> { throw std::runtime_error("bang"); });
    const auto f = app_->call("flash_mva", kFlashArgs);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().starts_with("luồng nạp lỗi: ")) << f.error();
    EXPECT_NE(f.error().find("boom"), std::string::npos) << f.error();

    const auto m = app_->call("get_monitor_data", Json{{"bus", 1}, {"address", 2}});
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().starts_with("Task panicked: ")) << m.error();
    EXPECT_NE(m.error().find("bang"), std::string::npos) << m.error();

    // The process goes on, and a new flash is taken.
    EXPECT_TRUE(app_->call("flash_mva", kFlashArgs).error().starts_with("luồng nạp lỗi: "));
}

TEST_F(Tasks, MonitorAnswersAndErrorsPassThrough) {
    start({}, [](MonitorJob job) -> Result<MonitorData> {
        if (job.bus == 1) return fail("không tìm thấy thiết bị tại bus 1 address 2");
        MonitorData d;
        d.in_l = -6.0f;
        d.comp_reduction = std::numeric_limits<float>::infinity();
        d.peak = true;
        return d;
    });
    EXPECT_EQ(app_->call("get_monitor_data", Json{{"bus", 1}, {"address", 2}}).error(),
              "không tìm thấy thiết bị tại bus 1 address 2");
    const auto r = app_->call("get_monitor_data", Json{{"bus", 2}, {"address", 2}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json_text(*r), "{\"in_l\":-6.0,\"in_r\":0.0,\"out_l\":0.0,\"out_r\":0.0,\"out_sub\":0.0,\"out_cen\":0.0,"
                             "\"out_mon\":0.0,\"comp_reduction\":null,\"peak\":true}");
    // get_monitor_data never touches the cancel flag.
    ASSERT_TRUE(app_->call("cancel_flash"));
    ASSERT_TRUE(app_->call("get_monitor_data", Json{{"bus", 2}, {"address", 2}}));
    EXPECT_TRUE(app_->app().state().get<CancelFlag>()->is_set());
}

TEST_F(Tasks, ASecondFlashWhileOneRunsIsRefused) {
    Gate gate;
    start([&](FlashJob job) -> Result<FlashResult> {
        gate.wait();
        if (job.cancel->is_set()) return fail("Upload cancelled");
        return FlashResult{};
    });
    auto first = send("flash_mva", kFlashArgs);
    ASSERT_TRUE(wait_for([&] { return gate.started.load() == 1; }));

    // The event loop stays free while the job runs: other calls answer.
    EXPECT_EQ(app_->call("hid_check_device").value(), Json(false));
    const auto second = app_->call("flash_mva", kFlashArgs);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), flash_already_running_text());
    // The refused call did not clear a cancellation meant for the first.
    ASSERT_TRUE(app_->call("cancel_flash"));
    EXPECT_TRUE(app_->app().state().get<CancelFlag>()->is_set());
    EXPECT_FALSE(first->has_value());

    gate.release();
    ASSERT_TRUE(wait_for([&] { return first->has_value(); }));
    ASSERT_FALSE(**first);
    EXPECT_EQ((*first)->error(), "Upload cancelled");
    EXPECT_EQ(gate.started.load(), 1);

    // Once it has ended, the next flash is taken.
    const auto third = app_->call("flash_mva", kFlashArgs);
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(third->is_object());
}

TEST_F(Tasks, SynchronousCallsLeaveTheLoopFreeAndAnswerInCallOrder) {
    start([](FlashJob) -> Result<FlashResult> { return FlashResult{}; });
    std::vector<std::string> order;
    std::vector<std::shared_ptr<std::optional<Result<Json>>>> answers;
    const auto queue = [&](const std::string& name, Json args) {
        auto answer = std::make_shared<std::optional<Result<Json>>>();
        answers.push_back(answer);
        app_->shell->call("main", "local", name, std::move(args), [answer, &order, name](const Result<Json>& a) {
            *answer = a;
            order.push_back(name);
        });
    };
    // wait_for_boot holds the serial thread for at least 400 ms; the calls
    // behind it wait their turn, while the loop runs other work at once.
    queue("wait_for_boot", {{"known", Json::array()}, {"timeoutMs", 0}});
    queue("hid_check_device", Json::object());
    queue("get_report", Json::object());  // refused by its arguments, still in turn
    queue("cancel_flash", Json::object());
    bool posted = false;
    app_->app().post([&] { posted = true; });
    ASSERT_TRUE(wait_for([&] { return posted; }));
    EXPECT_TRUE(order.empty()) << "the loop waited for a synchronous command";
    ASSERT_TRUE(wait_for([&] { return order.size() == 4; }, std::chrono::seconds(10)));
    EXPECT_EQ(order, (std::vector<std::string>{"wait_for_boot", "hid_check_device", "get_report", "cancel_flash"}));
    EXPECT_EQ(answers[1]->value().value(), Json(false));
    EXPECT_EQ(answers[2]->value().error(), missing("get_report", "bus"));
    EXPECT_TRUE(app_->app().state().get<CancelFlag>()->is_set());
}

TEST_F(Tasks, ClosingEndsALongWaitAndCancelsTheFlashInProgress) {
    std::atomic<bool> job_saw_cancel{false};
    start([&](FlashJob job) -> Result<FlashResult> {
        // A job that checks the flag as the engine does before each report.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            if (job.cancel->is_set()) {
                job_saw_cancel = true;
                return fail("Upload cancelled");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return FlashResult{};
    });
    auto flash = send("flash_mva", kFlashArgs);
    auto wait = send("wait_for_boot", {{"known", Json::array()}, {"timeoutMs", 600000}});
    auto behind = send("hid_check_device", Json::object());
    // The loop answers while both run.
    bool posted = false;
    app_->app().post([&] { posted = true; });
    ASSERT_TRUE(wait_for([&] { return posted; }));
    app_->shell->run_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_FALSE(wait->has_value());
    EXPECT_FALSE(behind->has_value());
    EXPECT_FALSE(flash->has_value());

    // Ending the application stops the wait at once instead of after ten
    // minutes, and the flash job sees the cancel flag.
    auto ended = std::async(std::launch::async, [&] { app_.reset(); });
    if (ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the application did not end while a wait and a flash ran";
        std::_Exit(1);
    }
    EXPECT_TRUE(job_saw_cancel.load());
}

}  // namespace
}  // namespace tonvexa
