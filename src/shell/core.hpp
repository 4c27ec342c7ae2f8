// The shell's application core, shared by its back ends (the GTK window and
// the headless one). Not for command code: commands use app.hpp, call.hpp
// and args.hpp. Nothing here names a GTK type, so a back end for another
// platform's web view can be added beside the existing ones.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace tonvexa::detail {

// One native window with its web view, owned by a back end. Event loop
// thread only.
class WindowBackend : public WindowControls {
public:
    // Hands one event to the page, which listens.
    virtual void deliver_event(const std::string& name, const Json& payload) = 0;
    // Hands one message to the page's callback channel `id`.
    virtual void deliver_channel(std::uint32_t id, const Json& message) = 0;
};

class CoreWindow;

class Backend {
public:
    virtual ~Backend() = default;
    // Runs `fn` on the event loop thread, always later (never inline).
    virtual void post(std::function<void()> fn) = 0;
    // Runs the event loop; `on_start` runs on it first. Returns the code
    // given to quit().
    virtual int run_loop(std::function<void()> on_start) = 0;
    virtual void quit(int code) = 0;
    virtual Result<std::unique_ptr<WindowBackend>> create_window(const WindowDefinition& definition,
                                                                 const std::shared_ptr<CoreWindow>& window) = 0;
};

class AppCore;

// The Window handle: the back end's window plus the events that wait until
// the page listens.
class CoreWindow : public Window, public std::enable_shared_from_this<CoreWindow> {
public:
    CoreWindow(std::string label, std::weak_ptr<AppCore> core);

    const std::string& label() const override { return label_; }
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> set_focus() override;
    Result<void> close() override;
    Result<void> maximize() override;
    Result<void> unmaximize() override;
    std::string title() const override;
    PhysicalSize inner_size() const override;
    PhysicalSize outer_size() const override;
    PhysicalPosition inner_position() const override;
    PhysicalPosition outer_position() const override;
    double scale_factor() const override;
    bool is_visible() const override;
    bool is_focused() const override;
    bool is_maximized() const override;
    bool is_minimized() const override;
    bool is_fullscreen() const override;
    bool is_resizable() const override;
    bool is_decorated() const override;
    std::string url() const override;
    Result<void> emit(std::string_view name, const Json& payload) override;

    // Back end side, event loop thread.
    void attach(std::unique_ptr<WindowBackend> backend);
    // The page listens for every event (true), or a new document began
    // loading (false): it listens for none until it says so again. Waiting
    // events go out when the page listens for them.
    void set_page_listening(bool listening);
    // The page listens for the event `name`: the waiting events of that
    // name go out, in order, and later ones are delivered at once.
    void page_listens(const std::string& name);
    // The native window is gone.
    void detach();
    // The document the window shows now: a new one each time a page begins
    // loading, so that a channel of an earlier page never reaches a later one.
    std::uint64_t document() const { return document_; }
    // Sends `message` to the channel `id` of the page `document`; from any
    // thread. Dropped when the window shows another page or is gone.
    void send_channel(std::uint64_t document, std::uint32_t id, Json message);
    bool attached() const { return backend_ != nullptr; }

    // Events kept for a page that does not listen yet; beyond this the
    // oldest are dropped (a page that never listens must not grow memory
    // without bound).
    static constexpr std::size_t max_waiting_events = 10000;

private:
    void deliver(std::string name, Json payload);

    std::string label_;
    std::weak_ptr<AppCore> core_;
    std::unique_ptr<WindowBackend> backend_;
    bool listens_to(const std::string& name) const { return listening_ || listened_.count(name) != 0; }
    void flush_waiting();

    bool listening_ = false;
    std::uint64_t document_ = 1;
    std::set<std::string, std::less<>> listened_;
    std::deque<std::pair<std::string, Json>> waiting_;
};

class AppCore : public std::enable_shared_from_this<AppCore> {
public:
    AppCore(AppBuilder builder, AppContext context, std::unique_ptr<Backend> backend);
    ~AppCore();
    // Stops the runtime: its running tasks and jobs finish first.
    void shutdown();

    // Registers the context's core facilities. Called once by the back end
    // while the application is built.
    Result<void> init();

    AppContext& context() { return context_; }
    StateRegistry& state() { return state_; }
    Runtime& runtime() { return *runtime_; }
    Backend& backend() { return *backend_; }
    App* app() { return app_; }
    void set_app(App* app) { app_ = app; }

    // A page call arrives (event loop thread): the permission check of
    // built-in commands, the origin check of the program's commands, the
    // handler, and "Command {} not found" when nobody takes it.
    void handle_call(Call call);

    // A reply channel whose answer reaches `sink` on the event loop thread.
    Responder make_responder(std::string command, Responder::Sink sink);

    // True when `origin` ("scheme://host[:port]") is the application's own.
    bool is_local_origin(std::string_view origin) const;

    WindowPtr get_window(std::string_view label);
    std::shared_ptr<CoreWindow> find_window(std::string_view label);
    std::vector<WindowPtr> windows();
    Result<WindowPtr> build_window(const WindowDefinition& definition);
    // The back end reports a window that was closed.
    void window_closed(const std::string& label);

    Result<void> register_facility(Facility facility);
    Result<void> emit_all(std::string_view name, const Json& payload);
    AppHandlePtr handle();

    void post(std::function<void()> fn) { backend_->post(std::move(fn)); }
    void exit(int code) { backend_->quit(code); }
    int run();
    // Creates the configured windows, then runs the set-up step; once.
    // The back end calls it when its loop starts.
    void start();

private:

    AppContext context_;
    SetupFn setup_;
    CommandHandler handler_;
    StateRegistry state_;
    std::unique_ptr<Runtime> runtime_;
    std::unique_ptr<Backend> backend_;
    App* app_ = nullptr;
    bool started_ = false;

    std::mutex lock_;  // guards windows_ and facilities_
    std::vector<std::shared_ptr<CoreWindow>> windows_;
    std::map<std::string, std::shared_ptr<Facility>, std::less<>> facilities_;
};

// The origin of an address, "scheme://host[:port]", or "" when it has none.
std::string origin_of(std::string_view url);

// The environment variable through which the WebView2 loader finds a fixed
// runtime folder.
inline constexpr std::string_view fixed_runtime_variable = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";

// Only when the configuration names a fixed web-view runtime folder: sets
// the loader's variable to that folder joined to the running executable's
// directory (nothing when that directory cannot be found). Fails when the
// variable cannot be set. Without a folder the inherited value stays as is.
Result<void> apply_fixed_webview_runtime(const AppConfiguration& config);

}  // namespace tonvexa::detail
