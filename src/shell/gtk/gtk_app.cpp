// The GTK back end: one GtkWindow with a WebKitWebView for each window of
// the application, the page served from the asset provider through our
// scheme, page calls received as script messages with replies, events sent
// with call_async_javascript_function. All GTK and WebKit calls stay on the
// main thread; work from other threads comes in through g_idle_add_full.
#include "shell/gtk/gtk_app.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/text.hpp"
#include "shell/compositing.hpp"
#include "shell/args.hpp"
#include "shell/core.hpp"
#include "shell/events.hpp"
#include "shell/facility_menu.hpp"
#include "shell/gtk/bridge_js.hpp"
#include "shell/gtk/drop_gtk.hpp"
#include "shell/gtk/menu_gtk.hpp"
#include "shell/native_gtk/native_services.hpp"

namespace tonvexa {

namespace {

using detail::AppCore;
using detail::CoreWindow;

constexpr const char* call_handler = "tonvexa";
constexpr const char* listen_handler = "tonvexaListen";

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::string uri_origin(const char* uri) { return uri == nullptr ? std::string() : detail::origin_of(uri); }

class GtkBackend;

class GtkWindowBackend : public detail::WindowBackend {
public:
    GtkWindowBackend(GtkBackend& backend, std::weak_ptr<CoreWindow> window) : backend_(backend), core_window_(window) {}
    ~GtkWindowBackend() override;

    Result<void> create(const WindowDefinition& d, WebKitWebContext* context, const IconImage& icon,
                        bool automation);

    Result<void> show() override {
        gtk_widget_show_all(GTK_WIDGET(window_));
        return {};
    }
    Result<void> hide() override {
        gtk_widget_hide(GTK_WIDGET(window_));
        return {};
    }
    Result<void> set_focus() override {
        if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return fail("the window is not visible");
        gtk_window_present(window_);
        gtk_widget_grab_focus(GTK_WIDGET(view_));
        return {};
    }
    Result<void> close() override {
        // Destroying the window from inside one of its own signal handlers
        // is not safe: it goes on the next turn of the loop.
        g_idle_add(
            [](gpointer w) -> gboolean {
                gtk_widget_destroy(GTK_WIDGET(w));
                g_object_unref(w);
                return G_SOURCE_REMOVE;
            },
            g_object_ref(window_));
        return {};
    }
    Result<void> maximize() override {
        gtk_window_maximize(window_);
        return {};
    }
    Result<void> unmaximize() override {
        gtk_window_unmaximize(window_);
        return {};
    }
    std::string title() const override {
        const char* t = gtk_window_get_title(window_);
        return t ? t : "";
    }
    PhysicalSize inner_size() const override {
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
        int w = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
        int h = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
        if (!gtk_widget_get_realized(GTK_WIDGET(view_))) gtk_window_get_size(window_, &w, &h);
        return {static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)};
    }
    PhysicalSize outer_size() const override {
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        if (gdk == nullptr) return inner_size();
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        return {static_cast<std::uint32_t>(frame.width * scale), static_cast<std::uint32_t>(frame.height * scale)};
    }
    PhysicalPosition inner_position() const override {
        // The web view's top left on the screen: below the menu bar, when
        // the window shows one.
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        int x = 0, y = 0, dx = 0, dy = 0;
        if (gdk != nullptr) gdk_window_get_origin(gdk, &x, &y);
        if (!gtk_widget_translate_coordinates(GTK_WIDGET(view_), GTK_WIDGET(window_), 0, 0, &dx, &dy)) dx = dy = 0;
        return {(x + dx) * scale, (y + dy) * scale};
    }
    PhysicalPosition outer_position() const override {
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        if (gdk == nullptr) {
            int x = 0, y = 0;
            gtk_window_get_position(window_, &x, &y);
            return {x * scale, y * scale};
        }
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        return {frame.x * scale, frame.y * scale};
    }
    double scale_factor() const override { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }
    bool is_visible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
    bool is_focused() const override { return gtk_window_is_active(window_); }
    bool is_maximized() const override { return gtk_window_is_maximized(window_); }
    bool is_minimized() const override { return state_flags() & GDK_WINDOW_STATE_ICONIFIED; }
    bool is_fullscreen() const override { return state_flags() & GDK_WINDOW_STATE_FULLSCREEN; }
    bool is_resizable() const override { return gtk_window_get_resizable(window_); }
    bool is_decorated() const override { return gtk_window_get_decorated(window_); }
    std::string url() const override {
        const char* uri = webkit_web_view_get_uri(view_);
        return uri ? uri : "";
    }
    void deliver_event(const std::string& name, const Json& payload) override;
    void deliver_channel(std::uint32_t id, const Json& message) override;

    WebKitWebView* view() const { return view_; }
    GtkBox* box() const { return box_; }
    GtkAccelGroup* accel() const { return accel_; }
    GtkWindow* window() const { return window_; }
    const std::string& label() const { return label_; }
    bool claimed_by_automation = false;

private:
    int state_flags() const {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        return gdk ? gdk_window_get_state(gdk) : 0;
    }

    static void on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
    static void on_listen(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
    static void on_view_close(WebKitWebView*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);

    void handle_call(JSCValue* value, WebKitScriptMessageReply* reply);

    GtkBackend& backend_;
    std::weak_ptr<CoreWindow> core_window_;
    std::string label_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkBox* box_ = nullptr;  // the menu bar, when there is one, then the web view
    GtkAccelGroup* accel_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    gint64 reload_window_start_ = 0;
    int reloads_ = 0;
};

class GtkBackend : public detail::Backend {
public:
    ~GtkBackend() override {
        if (context_) g_object_unref(context_);
    }

    Result<void> init(AppCore& core, bool automation);

    void post(std::function<void()> fn) override {
        g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), delete_posted);
    }

    int run_loop(std::function<void()> on_start) override {
        post(std::move(on_start));
        // A request to stop (SIGTERM, SIGINT) closes the application in
        // order, as closing its window does.
        guint term = g_unix_signal_add(SIGTERM, on_stop_signal, this);
        guint interrupt = g_unix_signal_add(SIGINT, on_stop_signal, this);
        running_ = true;
        if (!quitting_) gtk_main();
        running_ = false;
        g_source_remove(term);
        g_source_remove(interrupt);
        return exit_code_;
    }

    void quit(int code) override {
        post([this, code] {
            if (quitting_) return;
            quitting_ = true;
            exit_code_ = code;
            if (running_) gtk_main_quit();
        });
    }

    Result<std::unique_ptr<detail::WindowBackend>> create_window(const WindowDefinition& definition,
                                                                 const std::shared_ptr<CoreWindow>& window) override {
        auto native = std::make_unique<GtkWindowBackend>(*this, window);
        auto made = native->create(definition, context_, core_->context().default_window_icon, automation_);
        if (!made) return fail(made.error());
        windows_.push_back(native.get());
        return std::unique_ptr<detail::WindowBackend>(std::move(native));
    }

    void forget(GtkWindowBackend* w) { std::erase(windows_, w); }

    AppCore* core_ = nullptr;
    bool automation_ = false;
    std::vector<GtkWindowBackend*> windows_;

private:
    static gboolean on_stop_signal(gpointer self) {
        static_cast<GtkBackend*>(self)->quit(0);
        return G_SOURCE_CONTINUE;
    }
    static void serve(WebKitURISchemeRequest* request, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);

    WebKitWebContext* context_ = nullptr;
    int exit_code_ = 0;
    bool running_ = false;
    bool quitting_ = false;
};

// ---- serving the page ------------------------------------------------------

void GtkBackend::serve(WebKitURISchemeRequest* request, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    const AssetProvider* assets = backend->core_->context().assets.get();
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<ServedAsset> served;
    // Only our host serves the page; the raw path keeps its escapes, so
    // the path rules decode it once.
    auto parsed = Url::parse(uri ? uri : "");
    if (assets != nullptr && parsed && parsed->origin() == app_origin) {
        served = serve_asset(*assets, parsed->path.empty() ? (path ? path : "") : parsed->path);
    }
    GInputStream* stream;
    gint64 length;
    int status = 200;
    std::string type;
    if (served) {
        GBytes* bytes = g_bytes_new(served->data.data(), served->data.size());
        length = static_cast<gint64>(served->data.size());
        stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        type = served->content_type;
    } else {
        static constexpr char not_found[] = "404 Not Found: this page has no such file.";
        stream = g_memory_input_stream_new_from_data(not_found, sizeof not_found - 1, nullptr);
        length = sizeof not_found - 1;
        status = 404;
        type = "text/plain";
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // The page's scripts read the type from the headers too (fetch).
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    soup_message_headers_replace(headers, "Content-Length", std::to_string(length).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// ---- automation ------------------------------------------------------------

WebKitWebView* GtkBackend::on_create_web_view(WebKitAutomationSession*, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    for (GtkWindowBackend* w : backend->windows_) {
        if (!w->claimed_by_automation) {
            w->claimed_by_automation = true;
            return w->view();
        }
    }
    return nullptr;
}

void GtkBackend::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    const PackageDescription& package = backend->core_->context().package;
    webkit_application_info_set_name(info, package.name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(package.version.major),
                                        static_cast<guint64>(package.version.minor),
                                        static_cast<guint64>(package.version.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

Result<void> GtkBackend::init(AppCore& core, bool automation) {
    core_ = &core;
    automation_ = automation;
    context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context_, std::string(app_scheme).c_str(), serve, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());
    if (automation_) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    return {};
}

// ---- windows ---------------------------------------------------------------

Result<void> GtkWindowBackend::create(const WindowDefinition& d, WebKitWebContext* context, const IconImage& icon,
                                      bool automation) {
    label_ = d.label;
    content_ = webkit_user_content_manager_new();
    // The bridge goes only into the application's own pages, top frame.
    const std::string own_pages = std::string(app_origin) + "/*";
    const char* allow[] = {own_pages.c_str(), nullptr};
    // The window's label first, then the bridge script (the same text in
    // every window, so its policy hash holds).
    const std::string meta =
        "Object.defineProperty(window, \"__TONVEXA_WINDOW__\", {value: Object.freeze(" +
        json_text(Json{{"label", d.label}}) + "), writable: false, configurable: false});";
    for (const char* source : {meta.c_str(), bridge_js}) {
        WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
    }
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, call_handler, nullptr) ||
        !webkit_user_content_manager_register_script_message_handler(content_, listen_handler)) {
        g_object_unref(content_);
        content_ = nullptr;
        return fail("the page bridge could not be registered");
    }
    g_signal_connect(content_, (std::string("script-message-with-reply-received::") + call_handler).c_str(),
                     G_CALLBACK(on_call), this);
    g_signal_connect(content_, (std::string("script-message-received::") + listen_handler).c_str(),
                     G_CALLBACK(on_listen), this);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content_, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                         nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (d.user_agent) webkit_settings_set_user_agent(settings, d.user_agent->c_str());
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
    g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, d.title.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(d.width), static_cast<int>(d.height));
    if (d.min_width || d.min_height || d.max_width || d.max_height) {
        GdkGeometry g{};
        int hints = 0;
        if (d.min_width || d.min_height) {
            g.min_width = static_cast<int>(d.min_width.value_or(0));
            g.min_height = static_cast<int>(d.min_height.value_or(0));
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (d.max_width || d.max_height) {
            g.max_width = static_cast<int>(d.max_width.value_or(G_MAXINT / 2));
            g.max_height = static_cast<int>(d.max_height.value_or(G_MAXINT / 2));
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(window_, nullptr, &g, static_cast<GdkWindowHints>(hints));
    }
    if (d.center) {
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    } else if (d.x && d.y) {
        gtk_window_move(window_, static_cast<int>(*d.x), static_cast<int>(*d.y));
    }
    gtk_window_set_resizable(window_, d.resizable);
    gtk_window_set_decorated(window_, d.decorations);
    gtk_window_set_deletable(window_, d.closable);
    gtk_window_set_keep_above(window_, d.always_on_top);
    gtk_window_set_keep_below(window_, d.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window_, d.skip_taskbar);
    gtk_window_set_accept_focus(window_, d.focusable);
    gtk_window_set_focus_on_map(window_, d.focus);
    if (icon.rgba.size() == std::size_t{icon.width} * icon.height * 4 && icon.width > 0) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                     static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                     static_cast<int>(icon.width * 4), nullptr, nullptr);
        gtk_window_set_icon(window_, pixbuf);
        g_object_unref(pixbuf);
    }
    box_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_box_pack_end(box_, GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(box_));
    accel_ = gtk_accel_group_new();
    gtk_window_add_accel_group(window_, accel_);
    if (d.drag_drop) {
        handle_file_drops(view_, [weak = core_window_](std::string_view event, const Json& payload) {
            if (auto cw = weak.lock()) (void)cw->emit(event, payload);
        });
    }
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    if (d.maximized) gtk_window_maximize(window_);
    if (d.fullscreen) gtk_window_fullscreen(window_);

    std::string page = d.page;
    while (!page.empty() && page.front() == '/') page.erase(0, 1);
    webkit_web_view_load_uri(view_, (std::string(app_origin) + "/" + page).c_str());
    if (d.visible) {
        gtk_widget_show_all(GTK_WIDGET(window_));
        if (d.focus) gtk_widget_grab_focus(GTK_WIDGET(view_));
    }
    return {};
}

GtkWindowBackend::~GtkWindowBackend() {
    backend_.forget(this);
    if (window_ != nullptr) {
        g_signal_handlers_disconnect_by_data(window_, this);
        if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
        g_object_unref(window_);
    }
    if (content_ != nullptr) {
        g_signal_handlers_disconnect_by_data(content_, this);
        g_object_unref(content_);
    }
    if (accel_ != nullptr) g_object_unref(accel_);
}

void GtkWindowBackend::deliver_event(const std::string& name, const Json& payload) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "name", "s", name.c_str());
    g_variant_dict_insert(&args, "payload", "s", json_text(payload).c_str());
    webkit_web_view_call_async_javascript_function(
        view_, "if (window.__TONVEXA__) window.__TONVEXA__.__deliver(name, payload);", -1, g_variant_dict_end(&args),
        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkWindowBackend::deliver_channel(std::uint32_t id, const Json& message) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "id", "u", id);
    g_variant_dict_insert(&args, "message", "s", json_text(message).c_str());
    webkit_web_view_call_async_javascript_function(
        view_, "if (window.__TONVEXA__) window.__TONVEXA__.__channel(id, message);", -1, g_variant_dict_end(&args),
        nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Keeps what the answer of one call needs until it is given.
struct PendingReply {
    PendingReply(WebKitScriptMessageReply* r, JSCContext* context)
        : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(context))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    }
};

void GtkWindowBackend::on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
    static_cast<GtkWindowBackend*>(self)->handle_call(value, reply);
}

void GtkWindowBackend::handle_call(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto core_window = core_window_.lock();
    AppCore* core = backend_.core_;
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    auto sink = [pending](Result<Json> answer) {
        if (answer) {
            std::string text = json_text(*answer);
            // The answer goes as JSON text, parsed by the bridge script:
            // handing WebKit a JS object would not keep the order of its
            // members on the way to the web process.
            JSCValue* result = jsc_value_new_string(pending->js, text.c_str());
            webkit_script_message_reply_return_value(pending->reply, result);
            g_object_unref(result);
        } else {
            webkit_script_message_reply_return_error_message(pending->reply, answer.error().c_str());
        }
    };
    // The message is the JSON text {"cmd": name, "args": {...}} or
    // {"cmd": name, "bytes": [...]}, written by the bridge script.
    // A message nested deeper than max_json_depth is refused whole: nothing
    // of the shell then copies or writes page data without a bound.
    Json message;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        auto parsed = parse_json(text != nullptr ? text : "");
        g_free(text);
        if (!parsed && parsed.error() == json_too_deep_text(max_json_depth)) {
            sink(fail("the page sent a call the bridge cannot read: " + parsed.error()));
            return;
        }
        if (parsed) message = std::move(*parsed);
    }
    Call call;
    bool well_formed = message.is_object() && message.contains("cmd") && message["cmd"].is_string();
    if (well_formed) {
        call.name = message["cmd"].get<std::string>();
        if (message.contains("bytes")) {
            auto bytes = ArgTraits<Bytes>::from_json(message["bytes"]);
            if (bytes) {
                call.payload = std::move(*bytes);
            } else {
                well_formed = false;
            }
        } else if (message.contains("args") && message["args"].is_object()) {
            call.payload = std::move(message["args"]);
        } else {
            well_formed = false;
        }
    }
    if (!well_formed || !core_window || core == nullptr) {
        sink(fail("the page sent a call the bridge cannot read"));
        return;
    }
    call.window.label = label_;
    call.window.origin = uri_origin(webkit_web_view_get_uri(view_));
    call.window.local = core->is_local_origin(call.window.origin);
    call.reply = core->make_responder(call.name, std::move(sink));
    core->handle_call(std::move(call));
}

void GtkWindowBackend::on_listen(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self) {
    auto* w = static_cast<GtkWindowBackend*>(self);
    // Only the application's own page is sent events.
    if (!w->backend_.core_->is_local_origin(uri_origin(webkit_web_view_get_uri(w->view_)))) return;
    JSCValue* value = webkit_javascript_result_get_js_value(message);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string name = text ? text : "";
    g_free(text);
    if (!is_valid_event_name(name)) return;
    if (auto cw = w->core_window_.lock()) cw->page_listens(name);
}

void GtkWindowBackend::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<GtkWindowBackend*>(self);
    // A new document replaces the page: events wait until it listens.
    if (event == WEBKIT_LOAD_COMMITTED) {
        if (auto cw = w->core_window_.lock()) cw->set_page_listening(false);
    }
}

gboolean GtkWindowBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    std::string origin = uri_origin(uri);
    bool ours = origin == app_origin;
    bool blank = uri != nullptr && std::strcmp(uri, "about:blank") == 0;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !(ours || blank)) {
        // The window shows the application's own page only; a page elsewhere
        // never gets the bridge.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

gboolean GtkWindowBackend::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

void GtkWindowBackend::on_view_close(WebKitWebView*, gpointer self) { (void)static_cast<GtkWindowBackend*>(self)->close(); }

void GtkWindowBackend::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                                 gpointer self) {
    auto* w = static_cast<GtkWindowBackend*>(self);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "was terminated";
    // Reload, but not without end when the page cannot stay up.
    gint64 now = g_get_monotonic_time();
    if (now - w->reload_window_start_ > G_USEC_PER_SEC * 60) {
        w->reload_window_start_ = now;
        w->reloads_ = 0;
    }
    if (++w->reloads_ > 3) {
        std::fprintf(stderr, "tonvexa: the page's web process %s again; not reloading it\n", why);
        return;
    }
    std::fprintf(stderr, "tonvexa: the page's web process %s; reloading the page\n", why);
    webkit_web_view_reload(view);
}

void GtkWindowBackend::on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<GtkWindowBackend*>(self);
    g_signal_handlers_disconnect_by_data(w->window_, w);
    // The widget is gone; the rest of this object goes with the CoreWindow.
    GtkWindow* window = w->window_;
    w->window_ = nullptr;
    if (w->view_) g_signal_handlers_disconnect_by_data(w->view_, w);
    w->view_ = nullptr;
    w->box_ = nullptr;
    g_object_unref(window);
    if (auto cw = w->core_window_.lock()) {
        std::string label = cw->label();
        if (App* app = w->backend_.core_->app()) forget_window_menu(*app, label);
        w->backend_.core_->window_closed(label);
    }
}

}  // namespace

Result<std::unique_ptr<App>> build_gtk_app(AppBuilder builder, AppContext context, WindowAutomation automation) {
    auto fixed = detail::apply_fixed_webview_runtime(context.config);
    if (!fixed) return fail(fixed.error());
    // Before GTK and the web engine start: the engine reads its variable
    // once, and its web and network processes inherit it.
    apply_compositing_choice();
    if (!gtk_init_check(nullptr, nullptr)) return fail("the window system could not be opened (is DISPLAY set?)");
    auto backend = std::make_unique<GtkBackend>();
    GtkBackend* raw = backend.get();
    auto core = std::make_shared<AppCore>(std::move(builder), std::move(context), std::move(backend));
    auto ready = raw->init(*core, automation == WindowAutomation::allowed);
    if (!ready) return fail(ready.error());
    auto app = std::make_unique<App>(core);
    auto registered = core->init();
    if (!registered) return fail(registered.error());
    // The built-in facilities' dialogs, screens, theme and inspector.
    app->state().manage<NativeServices>(make_gtk_native_services(
        [raw](std::string_view label) -> std::optional<GtkWindowParts> {
            for (GtkWindowBackend* w : raw->windows_) {
                if (w->label() == label && w->window() != nullptr) return GtkWindowParts{w->window(), w->view()};
            }
            return std::nullopt;
        }));
    // The menus the page shows in the windows' bars and pops up.
    app->state().manage<MenuHost>(make_gtk_menu_host(
        *app, GtkMenuWindows{
                  [raw](std::string_view label) -> std::optional<GtkMenuWindow> {
                      for (GtkWindowBackend* w : raw->windows_) {
                          if (w->label() == label && w->window() != nullptr) {
                              return GtkMenuWindow{w->window(), w->view(), w->box(), w->accel()};
                          }
                      }
                      return std::nullopt;
                  },
                  [raw] {
                      std::vector<std::string> labels;
                      for (GtkWindowBackend* w : raw->windows_) labels.push_back(w->label());
                      return labels;
                  }}));
    return app;
}

}  // namespace tonvexa
