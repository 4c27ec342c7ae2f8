#include "shell/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/text.hpp"
#include "shell/core.hpp"
#include "shell/events.hpp"

namespace tonvexa {

namespace detail {

namespace {

Result<void> gone() { return fail("the window is closed"); }

// The application handle given to commands: events go to every window.
class CoreAppHandle : public AppHandle {
public:
    explicit CoreAppHandle(std::weak_ptr<AppCore> core) : core_(std::move(core)) {}
    Result<void> emit(std::string_view name, const Json& payload) override {
        auto core = core_.lock();
        if (!core) return fail("the application has ended");
        return core->emit_all(name, payload);
    }

private:
    std::weak_ptr<AppCore> core_;
};

}  // namespace

std::string origin_of(std::string_view url) {
    auto parsed = Url::parse(url);
    if (!parsed) return {};
    return parsed->origin();
}

Result<void> apply_fixed_webview_runtime(const AppConfiguration& config) {
    if (!config.webview_fixed_runtime) return {};
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return {};
    std::string value = (exe.parent_path() / *config.webview_fixed_runtime).string();
    if (::setenv(std::string(fixed_runtime_variable).c_str(), value.c_str(), 1) != 0) {
        return fail(format("failed to set the environment variable {} to {}", fixed_runtime_variable, value));
    }
    return {};
}

// ---- CoreWindow ----------------------------------------------------------

CoreWindow::CoreWindow(std::string label, std::weak_ptr<AppCore> core)
    : label_(std::move(label)), core_(std::move(core)) {}

#define TONVEXA_WINDOW_ACTION(name)                   \
    Result<void> CoreWindow::name() {                 \
        if (!backend_) return gone();                 \
        return backend_->name();                      \
    }
TONVEXA_WINDOW_ACTION(show)
TONVEXA_WINDOW_ACTION(hide)
TONVEXA_WINDOW_ACTION(set_focus)
TONVEXA_WINDOW_ACTION(close)
TONVEXA_WINDOW_ACTION(maximize)
TONVEXA_WINDOW_ACTION(unmaximize)
#undef TONVEXA_WINDOW_ACTION

#define TONVEXA_WINDOW_QUERY(type, name, fallback)   \
    type CoreWindow::name() const {                  \
        if (!backend_) return fallback;              \
        return backend_->name();                     \
    }
TONVEXA_WINDOW_QUERY(std::string, title, {})
TONVEXA_WINDOW_QUERY(PhysicalSize, inner_size, {})
TONVEXA_WINDOW_QUERY(PhysicalSize, outer_size, {})
TONVEXA_WINDOW_QUERY(PhysicalPosition, inner_position, {})
TONVEXA_WINDOW_QUERY(PhysicalPosition, outer_position, {})
TONVEXA_WINDOW_QUERY(double, scale_factor, 1.0)
TONVEXA_WINDOW_QUERY(bool, is_visible, false)
TONVEXA_WINDOW_QUERY(bool, is_focused, false)
TONVEXA_WINDOW_QUERY(bool, is_maximized, false)
TONVEXA_WINDOW_QUERY(bool, is_minimized, false)
TONVEXA_WINDOW_QUERY(bool, is_fullscreen, false)
TONVEXA_WINDOW_QUERY(bool, is_resizable, false)
TONVEXA_WINDOW_QUERY(bool, is_decorated, false)
TONVEXA_WINDOW_QUERY(std::string, url, {})
#undef TONVEXA_WINDOW_QUERY

Result<void> CoreWindow::emit(std::string_view name, const Json& payload) {
    auto checked = check_event_name(name);
    if (!checked) return checked;
    auto core = core_.lock();
    if (!core) return fail("the application has ended");
    core->post([self = shared_from_this(), name = std::string(name), payload]() mutable {
        self->deliver(std::move(name), std::move(payload));
    });
    return {};
}

void CoreWindow::deliver(std::string name, Json payload) {
    if (backend_ && listens_to(name)) {
        backend_->deliver_event(name, payload);
        return;
    }
    if (!backend_) return;  // the window is closed: nobody will listen
    if (waiting_.size() >= max_waiting_events) waiting_.pop_front();
    waiting_.emplace_back(std::move(name), std::move(payload));
}

void CoreWindow::send_channel(std::uint64_t document, std::uint32_t id, Json message) {
    auto core = core_.lock();
    if (!core) return;
    core->post([self = shared_from_this(), document, id, message = std::move(message)] {
        if (self->backend_ && self->document_ == document) self->backend_->deliver_channel(id, message);
    });
}

void CoreWindow::attach(std::unique_ptr<WindowBackend> backend) { backend_ = std::move(backend); }

void CoreWindow::set_page_listening(bool listening) {
    listening_ = listening;
    if (!listening_) {
        ++document_;
        listened_.clear();
        return;
    }
    flush_waiting();
}

void CoreWindow::page_listens(const std::string& name) {
    listened_.insert(name);
    flush_waiting();
}

void CoreWindow::flush_waiting() {
    // Delivered in the order they were sent; the others keep waiting.
    std::deque<std::pair<std::string, Json>> keep;
    while (!waiting_.empty() && backend_) {
        auto entry = std::move(waiting_.front());
        waiting_.pop_front();
        if (listens_to(entry.first)) {
            backend_->deliver_event(entry.first, entry.second);
        } else {
            keep.push_back(std::move(entry));
        }
    }
    if (backend_) waiting_ = std::move(keep);
}

void CoreWindow::detach() {
    backend_.reset();
    waiting_.clear();
    listening_ = false;
    listened_.clear();
}

// ---- AppCore -------------------------------------------------------------

AppCore::AppCore(AppBuilder builder, AppContext context, std::unique_ptr<Backend> backend)
    : context_(std::move(context)),
      setup_(std::move(builder.setup_)),
      handler_(std::move(builder.handler_)),
      runtime_(std::make_unique<Runtime>(builder.runtime_)),
      backend_(std::move(backend)) {}

void AppCore::shutdown() {
    // Running tasks still reach the runtime through the application (to hand
    // on a blocking job, say): it stays in place until they have ended.
    if (runtime_) runtime_->stop();
    runtime_.reset();
}

AppCore::~AppCore() {
    // Tasks still running may answer calls and emit events; they finish
    // before the windows and the back end go.
    shutdown();
    std::lock_guard guard(lock_);
    for (auto& w : windows_) w->detach();
    windows_.clear();
}

Result<void> AppCore::init() {
    if (context_.assets) context_.assets->setup();
    for (Facility& facility : context_.core_facilities) {
        auto registered = register_facility(std::move(facility));
        if (!registered) return registered;
    }
    context_.core_facilities.clear();
    return {};
}

bool AppCore::is_local_origin(std::string_view origin) const { return origin == app_origin; }

Responder AppCore::make_responder(std::string command, Responder::Sink sink) {
    std::weak_ptr<AppCore> weak = weak_from_this();
    return Responder(std::move(command), std::move(sink), [weak](std::function<void()> fn) {
        if (auto core = weak.lock()) core->post(std::move(fn));
    });
}

void AppCore::handle_call(Call call) {
    call.app = app_;
    std::string_view facility_name, command;
    if (call.name.starts_with("plugin:")) {
        const PermissionAuthority* authority = context_.permissions.get();
        if (authority == nullptr || !authority->allows(call.window, call.name)) {
            call.reject(command_not_allowed_text(call.name));
            return;
        }
        std::shared_ptr<Facility> facility;
        if (split_plugin_command(call.name, facility_name, command)) {
            std::lock_guard guard(lock_);
            auto it = facilities_.find(facility_name);
            if (it != facilities_.end()) facility = it->second;
        }
        if (facility && facility->handler && facility->handler(call)) return;
        call.reject(command_not_found_text(call.name));
        return;
    }
    // The program's own commands reach the devices, the disk and the
    // network: only the application's own pages may call them.
    if (!call.window.local) {
        call.reject(foreign_page_text(call.name, call.window.origin));
        return;
    }
    if (handler_ && handler_(call)) return;
    // The handler did not take the call; it is still ours to answer.
    call.reject(command_not_found_text(call.name));
}

std::shared_ptr<CoreWindow> AppCore::find_window(std::string_view label) {
    std::lock_guard guard(lock_);
    for (auto& w : windows_) {
        if (w->label() == label) return w;
    }
    return nullptr;
}

WindowPtr AppCore::get_window(std::string_view label) { return find_window(label); }

std::vector<WindowPtr> AppCore::windows() {
    std::lock_guard guard(lock_);
    return {windows_.begin(), windows_.end()};
}

Result<WindowPtr> AppCore::build_window(const WindowDefinition& definition) {
    if (definition.label.empty()) return fail("a window needs a label");
    if (find_window(definition.label)) {
        return fail(format("a window with the label `{}` already exists", definition.label));
    }
    auto window = std::make_shared<CoreWindow>(definition.label, weak_from_this());
    auto native = backend_->create_window(definition, window);
    if (!native) return fail(native.error());
    window->attach(std::move(*native));
    std::lock_guard guard(lock_);
    windows_.push_back(window);
    return WindowPtr(window);
}

void AppCore::window_closed(const std::string& label) {
    std::shared_ptr<CoreWindow> closed;
    bool none_left = false;
    {
        std::lock_guard guard(lock_);
        for (auto it = windows_.begin(); it != windows_.end(); ++it) {
            if ((*it)->label() == label) {
                closed = *it;
                windows_.erase(it);
                break;
            }
        }
        none_left = windows_.empty();
    }
    if (closed) closed->detach();
    if (closed && none_left) backend_->quit(0);
}

Result<void> AppCore::register_facility(Facility facility) {
    if (facility.name.empty()) return fail("a facility needs a name");
    std::lock_guard guard(lock_);
    std::string name = facility.name;
    auto [it, added] = facilities_.emplace(name, std::make_shared<Facility>(std::move(facility)));
    if (!added) return fail(format("a facility named `{}` is already registered", name));
    return {};
}

Result<void> AppCore::emit_all(std::string_view name, const Json& payload) {
    auto checked = check_event_name(name);
    if (!checked) return checked;
    for (auto& w : windows()) {
        auto sent = w->emit(name, payload);
        if (!sent) return sent;
    }
    return {};
}

AppHandlePtr AppCore::handle() { return std::make_shared<CoreAppHandle>(weak_from_this()); }

void AppCore::start() {
    if (started_) return;
    started_ = true;
    for (const WindowDefinition& definition : context_.config.windows) {
        if (!definition.create) continue;
        auto built = build_window(definition);
        if (!built) {
            std::fprintf(stderr, "Failed to setup app: %s\n", built.error().c_str());
            backend_->quit(101);
            return;
        }
    }
    if (setup_) {
        auto done = setup_(*app_);
        if (!done) {
            std::string text = format("error encountered during setup hook: {}", done.error());
            std::fprintf(stderr, "Failed to setup app: %s\n", text.c_str());
            backend_->quit(101);
            return;
        }
    }
}

int AppCore::run() {
    return backend_->run_loop([this] { start(); });
}

}  // namespace detail

// ---- App -----------------------------------------------------------------

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) { core_->set_app(this); }

App::~App() {
    // Tasks hold calls that point at this App: they end first.
    core_->shutdown();
    core_->set_app(nullptr);
}

StateRegistry& App::state() { return core_->state(); }
Runtime& App::runtime() { return core_->runtime(); }
const AppContext& App::context() const { return core_->context(); }
AppHandlePtr App::handle() { return core_->handle(); }
Result<void> App::emit(std::string_view name, const Json& payload) { return core_->emit_all(name, payload); }
WindowPtr App::get_webview_window(std::string_view label) { return core_->get_window(label); }
std::vector<WindowPtr> App::windows() { return core_->windows(); }
Result<WindowPtr> App::build_window(const WindowDefinition& definition) { return core_->build_window(definition); }
Result<void> App::register_facility(Facility facility) { return core_->register_facility(std::move(facility)); }
void App::post(std::function<void()> fn) { core_->post(std::move(fn)); }
void App::exit(int code) { core_->exit(code); }
int App::run() { return core_->run(); }

}  // namespace tonvexa
