#include "shell/headless.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "common/text.hpp"
#include "shell/core.hpp"

namespace tonvexa {

namespace {

using detail::AppCore;
using detail::CoreWindow;

// The loop: a queue of functions run one after the other on the thread that
// runs the loop.
class HeadlessBackend;

class HeadlessWindow : public detail::WindowBackend {
public:
    HeadlessWindow(const WindowDefinition& d, HeadlessBackend& backend, std::weak_ptr<CoreWindow> window)
        : definition_(d), backend_(backend), window_(std::move(window)), visible_(d.visible),
          focused_(d.visible && d.focus), maximized_(d.maximized) {}

    Result<void> show() override {
        visible_ = true;
        return {};
    }
    Result<void> hide() override {
        visible_ = false;
        focused_ = false;
        return {};
    }
    Result<void> set_focus() override {
        if (!visible_ || !definition_.focusable) return fail("the window cannot take the focus");
        focused_ = true;
        return {};
    }
    Result<void> close() override;
    Result<void> maximize() override {
        maximized_ = true;
        return {};
    }
    Result<void> unmaximize() override {
        maximized_ = false;
        return {};
    }
    std::string title() const override { return definition_.title; }
    PhysicalSize inner_size() const override {
        return {static_cast<std::uint32_t>(definition_.width), static_cast<std::uint32_t>(definition_.height)};
    }
    PhysicalSize outer_size() const override { return inner_size(); }
    PhysicalPosition inner_position() const override { return outer_position(); }
    PhysicalPosition outer_position() const override {
        return {static_cast<std::int32_t>(definition_.x.value_or(0)),
                static_cast<std::int32_t>(definition_.y.value_or(0))};
    }
    double scale_factor() const override { return 1.0; }
    bool is_visible() const override { return visible_; }
    bool is_focused() const override { return focused_; }
    bool is_maximized() const override { return maximized_; }
    bool is_minimized() const override { return false; }
    bool is_fullscreen() const override { return definition_.fullscreen; }
    bool is_resizable() const override { return definition_.resizable; }
    bool is_decorated() const override { return definition_.decorations; }
    std::string url() const override { return std::string(app_origin) + "/" + definition_.page; }
    void deliver_event(const std::string& name, const Json& payload) override;
    void deliver_channel(std::uint32_t id, const Json& message) override;

private:
    WindowDefinition definition_;
    HeadlessBackend& backend_;
    std::weak_ptr<CoreWindow> window_;
    bool visible_;
    bool focused_;
    bool maximized_;
};

class HeadlessBackend : public detail::Backend {
public:
    void post(std::function<void()> fn) override {
        std::lock_guard guard(lock_);
        queue_.push_back(std::move(fn));
        wake_.notify_one();
    }

    int run_loop(std::function<void()> on_start) override {
        (void)run_pieces(std::move(on_start), nullptr, std::nullopt);
        return exit_code_;
    }

    // Runs the loop until quit(), `done()` or the deadline. True when it
    // ended by quit() or done().
    bool run_pieces(std::function<void()> on_start, const std::function<bool()>* done,
                    std::optional<std::chrono::steady_clock::time_point> deadline) {
        if (on_start && !started_) {
            started_ = true;
            on_start();
        }
        std::unique_lock guard(lock_);
        for (;;) {
            if (quitting_) return true;
            if (done) {
                guard.unlock();
                bool finished = (*done)();
                guard.lock();
                if (finished) return true;
            }
            if (queue_.empty()) {
                if (deadline) {
                    if (!wake_.wait_until(guard, *deadline, [this] { return quitting_ || !queue_.empty(); })) {
                        return false;
                    }
                } else {
                    wake_.wait(guard, [this] { return quitting_ || !queue_.empty(); });
                }
                continue;
            }
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            guard.unlock();
            fn();
            fn = nullptr;
            guard.lock();
        }
    }

    void quit(int code) override {
        std::lock_guard guard(lock_);
        exit_code_ = code;
        quitting_ = true;
        wake_.notify_all();
    }

    Result<std::unique_ptr<detail::WindowBackend>> create_window(const WindowDefinition& definition,
                                                                 const std::shared_ptr<CoreWindow>& window) override {
        auto native = std::make_unique<HeadlessWindow>(definition, *this, window);
        if (listener_) post([w = std::weak_ptr<CoreWindow>(window)] {
                if (auto cw = w.lock()) cw->set_page_listening(true);
            });
        return std::unique_ptr<detail::WindowBackend>(std::move(native));
    }

    AppCore* core = nullptr;
    HeadlessShell::EventCallback listener_;
    HeadlessShell::ChannelCallback channel_listener_;

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    int exit_code_ = 0;
    bool quitting_ = false;
    bool started_ = false;
};

Result<void> HeadlessWindow::close() {
    auto window = window_.lock();
    if (!window) return fail("the window is closed");
    std::string label = window->label();
    AppCore* core = backend_.core;
    // The window goes when this call has returned (it owns this object).
    backend_.post([core, label] { core->window_closed(label); });
    return {};
}

void HeadlessWindow::deliver_event(const std::string& name, const Json& payload) {
    auto window = window_.lock();
    if (backend_.listener_ && window) backend_.listener_(window->label(), name, payload);
}

void HeadlessWindow::deliver_channel(std::uint32_t id, const Json& message) {
    auto window = window_.lock();
    if (backend_.channel_listener_ && window) backend_.channel_listener_(window->label(), id, message);
}

}  // namespace

struct HeadlessShell::Impl {
    std::shared_ptr<AppCore> core;
    std::unique_ptr<App> app;
    HeadlessBackend* backend = nullptr;
    std::atomic<std::size_t> pending{0};
};

HeadlessShell::HeadlessShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HeadlessShell::~HeadlessShell() {
    // Tasks still running finish before the application goes.
    if (impl_->app) impl_->app.reset();
}

Result<std::unique_ptr<HeadlessShell>> HeadlessShell::build(AppBuilder builder, AppContext context) {
    auto backend = std::make_unique<HeadlessBackend>();
    HeadlessBackend* raw = backend.get();
    auto impl = std::make_unique<Impl>();
    impl->core = std::make_shared<AppCore>(std::move(builder), std::move(context), std::move(backend));
    raw->core = impl->core.get();
    impl->backend = raw;
    impl->app = std::make_unique<App>(impl->core);
    auto ready = impl->core->init();
    if (!ready) return fail(ready.error());
    return std::unique_ptr<HeadlessShell>(new HeadlessShell(std::move(impl)));
}

App& HeadlessShell::app() { return *impl_->app; }

void HeadlessShell::set_event_listener(EventCallback listener) {
    impl_->backend->post([this, listener = std::move(listener)]() mutable {
        impl_->backend->listener_ = std::move(listener);
        for (auto& w : impl_->core->windows()) {
            std::static_pointer_cast<CoreWindow>(w)->set_page_listening(true);
        }
    });
}

void HeadlessShell::set_channel_listener(ChannelCallback listener) {
    impl_->backend->post([this, listener = std::move(listener)]() mutable {
        impl_->backend->channel_listener_ = std::move(listener);
    });
}

void HeadlessShell::call(std::string window, std::string origin, std::string name, CallPayload payload,
                         ReplyCallback on_reply) {
    ++impl_->pending;
    impl_->backend->post([this, window = std::move(window), origin = std::move(origin), name = std::move(name),
                          payload = std::move(payload), on_reply = std::move(on_reply)]() mutable {
        Impl& impl = *impl_;
        auto sink = [&impl, on_reply = std::move(on_reply)](Result<Json> answer) {
            if (on_reply) on_reply(answer);
            --impl.pending;
        };
        if (!impl.core->find_window(window)) {
            sink(fail(format("no window labelled `{}`", window)));
            return;
        }
        Call call;
        call.name = name;
        call.payload = std::move(payload);
        call.window.label = window;
        if (origin == "local") {
            call.window.origin = std::string(app_origin);
        } else {
            call.window.origin = detail::origin_of(origin);
        }
        call.window.local = impl.core->is_local_origin(call.window.origin);
        call.reply = impl.core->make_responder(name, std::move(sink));
        impl.core->handle_call(std::move(call));
    });
}

std::size_t HeadlessShell::pending_calls() const { return impl_->pending.load(); }

int HeadlessShell::run() { return impl_->app->run(); }

bool HeadlessShell::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    AppCore* core = impl_->core.get();
    return impl_->backend->run_pieces([core] { core->start(); }, &done,
                                      std::chrono::steady_clock::now() + timeout);
}

}  // namespace tonvexa
