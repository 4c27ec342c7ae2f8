#include "shell/call.hpp"

#include <atomic>

#include "common/text.hpp"
#include "shell/app.hpp"

namespace tonvexa {

struct Responder::State {
    std::string command;
    Sink sink;
    Poster post;
    std::atomic<bool> done{false};

    void send(Result<Json> answer) {
        if (!post || !sink) return;
        post([sink = sink, answer = std::move(answer)]() mutable { sink(std::move(answer)); });
    }

    ~State() {
        if (!done.exchange(true)) send(fail(unanswered_call_text(command)));
    }
};

Responder::Responder(std::string command, Sink sink, Poster post) : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->sink = std::move(sink);
    state_->post = std::move(post);
}

bool Responder::respond(Result<Json> answer) const {
    if (!state_ || state_->done.exchange(true)) return false;
    state_->send(std::move(answer));
    return true;
}

bool Responder::resolve(Json value) const { return respond(Result<Json>(std::move(value))); }

bool Responder::reject(std::string text) const { return respond(fail(std::move(text))); }

bool Responder::pending() const { return state_ && !state_->done.load(); }

std::string unanswered_call_text(std::string_view command) {
    return format("command {} ended without an answer", command);
}

std::string command_not_found_text(std::string_view command) { return format("Command {} not found", command); }

std::string command_not_allowed_text(std::string_view command) {
    return format("Command {} not allowed by ACL", command);
}

std::string foreign_page_text(std::string_view command, std::string_view origin) {
    return format("Command {} refused: the page at {} is not one of the application's own", command,
                  origin.empty() ? std::string_view("an unknown origin") : origin);
}

AppHandlePtr Call::app_handle() const { return app != nullptr ? app->handle() : nullptr; }

}  // namespace tonvexa
