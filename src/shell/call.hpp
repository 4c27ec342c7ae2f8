// One call of the page into native code: the command's name, its arguments
// (a JSON object, or a raw byte payload), the window and page it came from,
// and the reply channel through which it is answered exactly once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "common/bytes.hpp"
#include "common/events.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace tonvexa {

class App;

// The window and page that made a call.
struct CallerWindow {
    std::string label;   // the window's label, e.g. "main"
    std::string origin;  // the page's origin, "scheme://host[:port]"
    bool local = false;  // true when the page is one of the application's own
};

// The arguments of a call: a JSON object, or the raw bytes the page sent.
using CallPayload = std::variant<Json, Bytes>;

// The reply channel of one call. Copies share one channel; the first answer
// wins and every later one is ignored. An answer may be given from any
// thread: it travels to the page through the event loop. A channel that is
// dropped unanswered answers the page with an error of its own, so no call
// of the page is left pending.
class Responder {
public:
    // Delivers the answer; the shell calls it once, on the event loop thread.
    using Sink = std::function<void(Result<Json>)>;
    // Runs a function on the event loop thread (from any thread).
    using Poster = std::function<void(std::function<void()>)>;

    Responder() = default;
    Responder(std::string command, Sink sink, Poster post);

    // Answers with a JSON value, an error text, or either. False when the
    // call was answered before (the answer is then dropped).
    bool resolve(Json value) const;
    bool reject(std::string text) const;
    bool respond(Result<Json> answer) const;

    // True while the call is still waiting for its answer.
    bool pending() const;
    explicit operator bool() const { return state_ != nullptr; }

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The text a call is answered with when its reply channel is dropped
// without an answer.
std::string unanswered_call_text(std::string_view command);

struct Call {
    std::string name;
    CallPayload payload = Json::object();
    CallerWindow window;
    Responder reply;
    // The application that received the call; it outlives every call.
    App* app = nullptr;

    // The application handle of the calling window: events sent through it
    // reach the page's listeners.
    AppHandlePtr app_handle() const;

    bool resolve(Json value) const { return reply.resolve(std::move(value)); }
    bool reject(std::string text) const { return reply.reject(std::move(text)); }
    bool respond(Result<Json> answer) const { return reply.respond(std::move(answer)); }
};

// The one handler of the program's own commands. True: it took the call and
// answers it (itself, or through whatever it handed the call to). False: the
// name is not one of its commands; the handler leaves the call as it was and
// the shell answers "Command {} not found".
using CommandHandler = std::function<bool(Call&)>;

// The texts the shell answers with when no handler takes a call, when the
// permission check refuses a built-in command, and when a page that is not
// the application's own calls one of the program's commands.
std::string command_not_found_text(std::string_view command);
std::string command_not_allowed_text(std::string_view command);
std::string foreign_page_text(std::string_view command, std::string_view origin);

}  // namespace tonvexa
