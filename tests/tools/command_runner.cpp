#include "tools/command_runner.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/json.hpp"
#include "common/text.hpp"
#include "config/app_config.hpp"
#include "lib_desktop/dispatcher.hpp"
#include "lib_desktop/setup.hpp"
#include "shell/facility_core.hpp"
#include "shell/headless.hpp"
#include "web/asset_table.hpp"

namespace tonvexa::tools {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDefaultWait{60000};

// What the runner shares between the thread that reads the input and the
// loop's thread, where answers and events arrive.
class Session {
public:
    explicit Session(std::FILE* out) : out_(out) {}

    // One output line, written whole and flushed at once, so that lines of
    // other threads never cut into it.
    void write(const Json& line) {
        const std::string text = json_text(line) + "\n";
        std::lock_guard guard(out_lock_);
        if (closed_) return;
        std::fwrite(text.data(), 1, text.size(), out_);
        std::fflush(out_);
    }
    // Nothing is written after this (the output may be closed once the
    // runner has returned, while a call left behind still runs).
    void close() {
        std::lock_guard guard(out_lock_);
        closed_ = true;
    }

    void sent(const std::string& id) {
        std::lock_guard guard(lock_);
        ++calls_[id].sent;
        ++pending_;
    }
    void answered(const Json& id, const Result<Json>& answer) {
        Json line = Json::object();
        line["id"] = id;
        if (answer) line["ok"] = *answer;
        else line["err"] = answer.error();
        write(line);
        std::lock_guard guard(lock_);
        ++calls_[json_text(id)].answered;
        --pending_;
        changed_.notify_all();
    }
    void event(const std::string& window, const std::string& name, const Json& payload) {
        Json line = {{"event", name}, {"payload", payload}};
        if (window != "main") line["window"] = window;
        write(line);
        std::lock_guard guard(lock_);
        if (window == "main") ++events_[name];
        changed_.notify_all();
    }

    // The reader waits until the call `id` has answered (true), or until
    // `timeout` passes (false). A call that was never sent fails at once.
    Result<void> wait_for_call(const std::string& id, std::chrono::milliseconds timeout) {
        std::unique_lock guard(lock_);
        auto it = calls_.find(id);
        if (it == calls_.end()) return fail(format("wait: no call with id {} was sent before", id));
        const bool done = changed_.wait_for(guard, timeout, [&] { return it->second.answered > 0; });
        if (!done) return fail(format("wait: call {} did not answer within {} ms", id, timeout.count()));
        return {};
    }
    Result<void> wait_for_event(const std::string& name, std::uint64_t count, std::chrono::milliseconds timeout) {
        std::unique_lock guard(lock_);
        const bool done = changed_.wait_for(guard, timeout, [&] { return events_[name] >= count; });
        if (!done)
            return fail(format("wait_event: {} of event {} did not arrive within {} ms (seen: {})", count, name,
                               timeout.count(), events_[name]));
        return {};
    }

    std::size_t pending() const {
        std::lock_guard guard(lock_);
        return pending_;
    }
    // The ids of calls not answered yet, once per missing answer.
    std::vector<std::string> unanswered() const {
        std::lock_guard guard(lock_);
        std::vector<std::string> ids;
        for (const auto& [id, c] : calls_)
            for (std::size_t k = c.answered; k < c.sent; ++k) ids.push_back(id);
        return ids;
    }

private:
    struct CallCount {
        std::size_t sent = 0;
        std::size_t answered = 0;
    };
    std::FILE* out_;
    std::mutex out_lock_;
    bool closed_ = false;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, CallCount> calls_;  // by the id's JSON text
    std::map<std::string, std::uint64_t> events_;
    std::size_t pending_ = 0;
};

// One input line, understood.
struct CallLine {
    Json id;
    std::string cmd;
    CallPayload payload = Json::object();
    std::string window = "main";
    std::string origin = "local";
};
struct WaitLine {
    std::optional<Json> call;    // {"wait": N}
    std::optional<std::string> event;  // {"wait_event": NAME}
    std::uint64_t count = 1;
    std::chrono::milliseconds timeout = kDefaultWait;
};
struct BadLine {
    std::optional<Json> id;  // when the line named a usable id
    std::string text;
};
using Line = std::variant<std::monostate, CallLine, WaitLine, BadLine>;

bool usable_id(const Json& id) { return id.is_number_integer() || id.is_number_unsigned() || id.is_string(); }

Result<std::chrono::milliseconds> read_timeout(const Json& object) {
    auto it = object.find("timeout_ms");
    if (it == object.end()) return kDefaultWait;
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
        return fail("\"timeout_ms\" must be a non-negative integer");
    return std::chrono::milliseconds(it->get<std::uint64_t>());
}

Line parse_wait(const Json& object) {
    WaitLine wait;
    for (const auto& [key, value] : object.items()) {
        if (key != "wait" && key != "wait_event" && key != "count" && key != "timeout_ms")
            return BadLine{std::nullopt, format("unknown member \"{}\" in a wait line", key)};
    }
    if (object.contains("wait") && object.contains("wait_event"))
        return BadLine{std::nullopt, "a wait line has \"wait\" or \"wait_event\", not both"};
    auto timeout = read_timeout(object);
    if (!timeout) return BadLine{std::nullopt, timeout.error()};
    wait.timeout = *timeout;
    if (auto it = object.find("wait"); it != object.end()) {
        if (!usable_id(*it)) return BadLine{std::nullopt, "\"wait\" must be the id of a call (an integer or a string)"};
        if (object.contains("count")) return BadLine{std::nullopt, "\"count\" belongs to \"wait_event\""};
        wait.call = *it;
        return wait;
    }
    const Json& name = object.at("wait_event");
    if (!name.is_string()) return BadLine{std::nullopt, "\"wait_event\" must be an event name (a string)"};
    wait.event = name.get<std::string>();
    if (auto it = object.find("count"); it != object.end()) {
        if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
            return BadLine{std::nullopt, "\"count\" must be a non-negative integer"};
        wait.count = it->get<std::uint64_t>();
    }
    return wait;
}

Line parse_line(const std::string& text) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return std::monostate{};
    // parse_json refuses a line nested deeper than max_json_depth, which
    // would otherwise overflow the stack when the line is copied or written.
    auto parsed = parse_json(text);
    if (!parsed) {
        if (parsed.error() == json_too_deep_text(max_json_depth)) return BadLine{std::nullopt, parsed.error()};
        return BadLine{std::nullopt, format("input is not JSON: {}", parsed.error())};
    }
    Json object = std::move(*parsed);
    if (!object.is_object()) return BadLine{std::nullopt, "input line is not a JSON object"};
    if (object.contains("wait") || object.contains("wait_event")) return parse_wait(object);

    std::optional<Json> id;
    if (auto it = object.find("id"); it != object.end() && usable_id(*it)) id = *it;
    auto bad = [&](std::string why) { return BadLine{id, std::move(why)}; };
    if (!id) return bad("a call needs \"id\": an integer or a string");
    for (const auto& [key, value] : object.items()) {
        if (key != "id" && key != "cmd" && key != "args" && key != "bytes" && key != "window" && key != "origin")
            return bad(format("unknown member \"{}\" in a call line", key));
    }
    CallLine call;
    call.id = *id;
    auto cmd = object.find("cmd");
    if (cmd == object.end() || !cmd->is_string()) return bad("a call needs \"cmd\": the command's name (a string)");
    call.cmd = cmd->get<std::string>();
    if (object.contains("args") && object.contains("bytes")) return bad("a call has \"args\" or \"bytes\", not both");
    if (auto args = object.find("args"); args != object.end()) call.payload = *args;
    if (auto bytes = object.find("bytes"); bytes != object.end()) {
        if (!bytes->is_array()) return bad("\"bytes\" must be an array of integers from 0 to 255");
        Bytes raw;
        raw.reserve(bytes->size());
        for (const Json& b : *bytes) {
            if (!(b.is_number_unsigned() || b.is_number_integer()) || b.get<std::int64_t>() < 0 ||
                b.get<std::int64_t>() > 255)
                return bad(format("\"bytes\" must be an array of integers from 0 to 255, not {}", json_text(b)));
            raw.push_back(static_cast<std::uint8_t>(b.get<std::int64_t>()));
        }
        call.payload = std::move(raw);
    }
    for (auto [key, target] : {std::pair{"window", &call.window}, std::pair{"origin", &call.origin}}) {
        auto it = object.find(key);
        if (it == object.end()) continue;
        if (!it->is_string()) return bad(format("\"{}\" must be a string", key));
        *target = it->get<std::string>();
    }
    return call;
}

// The next line of `in` without its end of line; nullopt at the end.
std::optional<std::string> read_line(std::FILE* in) {
    char* buffer = nullptr;
    std::size_t capacity = 0;
    const ssize_t n = ::getline(&buffer, &capacity, in);
    std::optional<std::string> line;
    if (n >= 0) {
        line.emplace(buffer, static_cast<std::size_t>(n));
        if (!line->empty() && line->back() == '\n') line->pop_back();
    }
    std::free(buffer);
    return line;
}

}  // namespace

AppBuilder runner_builder() {
    AppBuilder builder;
    builder.setup(&setup_app).invoke_handler(&dispatch_command);
    return builder;
}

Result<AppContext> runner_context(const RunnerOptions& options) {
    auto context = build_app_context(std::make_unique<EmbeddedAssets>());
    if (!context) return fail(context.error());
    for (const std::string& label : options.extra_windows) {
        WindowDefinition w = main_window_definition();
        w.label = label;
        context->config.windows.push_back(w);
    }
    // The shell's own facilities behind the check, as in the window.
    if (context->core_facilities.empty()) context->core_facilities = core_facilities();
    return context;
}

int run_command_runner(std::FILE* in, std::FILE* out, const RunnerOptions& options) {
    auto context = runner_context(options);
    if (!context) {
        const std::string line = json_text(Json{{"err", format("tonvexa-cmd: no application context: {}", context.error())}});
        std::fprintf(out, "%s\n", line.c_str());
        std::fflush(out);
        return 1;
    }
    return run_command_runner(in, out, runner_builder(), std::move(*context), options);
}

int run_command_runner(std::FILE* in, std::FILE* out, AppBuilder builder, AppContext context,
                       const RunnerOptions& options) {
    // Shared with the callbacks, which may outlive this function when calls
    // are left behind at the drain time-out.
    auto shared_session = std::make_shared<Session>(out);
    Session& session = *shared_session;
    auto built = HeadlessShell::build(std::move(builder), std::move(context));
    if (!built) {
        session.write(Json{{"err", format("tonvexa-cmd: the application could not be built: {}", built.error())}});
        return 1;
    }
    std::unique_ptr<HeadlessShell> shell = std::move(*built);
    shell->set_event_listener([shared_session](const std::string& window, const std::string& name,
                                               const Json& payload) { shared_session->event(window, name, payload); });

    std::atomic<bool> input_ended{false};
    std::thread reader([&] {
        std::size_t number = 0;
        while (auto text = read_line(in)) {
            ++number;
            Line line = parse_line(*text);
            if (auto* call = std::get_if<CallLine>(&line)) {
                session.sent(json_text(call->id));
                Json id = call->id;
                shell->call(std::move(call->window), std::move(call->origin), std::move(call->cmd),
                            std::move(call->payload),
                            [shared_session, id](const Result<Json>& answer) { shared_session->answered(id, answer); });
            } else if (auto* wait = std::get_if<WaitLine>(&line)) {
                Result<void> r = wait->call ? session.wait_for_call(json_text(*wait->call), wait->timeout)
                                            : session.wait_for_event(*wait->event, wait->count, wait->timeout);
                if (!r) session.write(Json{{"err", format("input line {}: {}", number, r.error())}});
            } else if (auto* bad = std::get_if<BadLine>(&line)) {
                Json out_line = Json::object();
                if (bad->id) out_line["id"] = *bad->id;
                out_line["err"] = format("input line {}: {}", number, bad->text);
                session.write(out_line);
            }
        }
        input_ended = true;
        // Wakes the loop, which may be idle, to look at the end condition.
        shell->app().post([] {});
    });

    std::optional<Clock::time_point> drain_end;
    const auto finished = [&] { return input_ended.load() && session.pending() == 0; };
    bool drained = true;
    while (!finished()) {
        if (input_ended && !drain_end) drain_end = Clock::now() + options.drain_timeout;
        if (drain_end && Clock::now() >= *drain_end) {
            drained = false;
            break;
        }
        shell->run_until(finished, std::chrono::milliseconds(100));
    }
    reader.join();
    if (drained) return 0;

    for (const std::string& id : session.unanswered()) {
        Json line = Json::object();
        line["id"] = Json::parse(id);
        line["err"] = format("tonvexa-cmd: no answer within {} ms after the end of the input",
                             options.drain_timeout.count());
        session.write(line);
    }
    session.close();
    // A job that still runs would hold the application's end; it is left to
    // the end of the process, reachable from here (so no leak checker counts
    // it as lost).
    static auto* const abandoned = new std::vector<std::unique_ptr<HeadlessShell>>;
    abandoned->push_back(std::move(shell));
    return 2;
}

Result<RunnerOptions> parse_runner_options(const std::vector<std::string>& args) {
    RunnerOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--timeout-ms" && has_value) {
            const std::string& v = args[++i];
            char* end = nullptr;
            const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || v[0] == '-') return fail(format("--timeout-ms: not a number: {}", v));
            options.drain_timeout = std::chrono::milliseconds(n);
        } else if (a == "--window" && has_value) {
            options.extra_windows.push_back(args[++i]);
        } else {
            return fail(format("unknown argument: {}", a));
        }
    }
    return options;
}

}  // namespace tonvexa::tools
