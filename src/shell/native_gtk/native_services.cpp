#include "shell/native_gtk/native_services.hpp"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace tonvexa {

std::string extension_pattern(std::string_view extension) {
    if (extension == "*" || extension.empty()) return "*";
    std::string out = "*.";
    for (char c : extension) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            out += '[';
            out += static_cast<char>(std::tolower(u));
            out += static_cast<char>(std::toupper(u));
            out += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            // Taken as the character itself, not as a wildcard.
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

bool ends_with_dark(std::string_view text) {
    if (text.size() < 4) return false;
    std::string tail;
    for (char c : text.substr(text.size() - 4)) tail += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == "dark";
}

}  // namespace

std::string theme_of(bool prefer_dark, std::string_view theme_name, std::string_view gtk_theme_variable) {
    // GTK_THEME="Adwaita:dark" overrides the settings; "Adwaita-dark" names a
    // dark theme outright.
    if (!gtk_theme_variable.empty()) return ends_with_dark(gtk_theme_variable) ? "dark" : "light";
    return prefer_dark || ends_with_dark(theme_name) ? "dark" : "light";
}

namespace {

MonitorInfo monitor_info(GdkMonitor* monitor) {
    MonitorInfo info;
    GdkRectangle g{};
    gdk_monitor_get_geometry(monitor, &g);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    info.name = model != nullptr ? model : "";
    info.position = {g.x * scale, g.y * scale};
    info.size = {static_cast<std::uint32_t>(g.width * scale), static_cast<std::uint32_t>(g.height * scale)};
    info.scale_factor = scale;
    info.primary = gdk_monitor_is_primary(monitor) != FALSE;
    return info;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const FileFilter& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        std::string name = f.name;
        for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
        if (name.empty()) {
            for (const std::string& ext : f.extensions) name += (name.empty() ? "*." : ", *.") + ext;
        }
        gtk_file_filter_set_name(filter, name.c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

// A default path: a directory to start in, or a file in one.
void apply_default_path(GtkFileChooser* chooser, const std::optional<std::string>& path, bool save) {
    if (!path || path->empty()) return;
    const std::string& p = *path;
    if (p.front() != '/') {
        if (save) gtk_file_chooser_set_current_name(chooser, p.c_str());
        return;
    }
    if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
        return;
    }
    gchar* dir = g_path_get_dirname(p.c_str());
    gchar* base = g_path_get_basename(p.c_str());
    gtk_file_chooser_set_current_folder(chooser, dir);
    if (save) {
        gtk_file_chooser_set_current_name(chooser, base);
    } else if (g_file_test(p.c_str(), G_FILE_TEST_EXISTS)) {
        gtk_file_chooser_set_filename(chooser, p.c_str());
    }
    g_free(dir);
    g_free(base);
}

std::vector<std::string> chosen_files(GtkFileChooser* chooser) {
    std::vector<std::string> out;
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f != nullptr; f = f->next) out.emplace_back(static_cast<const char*>(f->data));
    g_slist_free_full(files, g_free);
    return out;
}

// One open or save dialog until it is answered: by the user's response, or,
// when its window goes away first, as cancelled (the page's call never stays
// pending). Owns the dialog.
template <class T>
struct FileDialogCall {
    GtkFileChooserNative* dialog = nullptr;
    GtkWidget* parent = nullptr;
    gulong parent_handler = 0;
    T (*answer_of)(GtkFileChooser*, gint) = nullptr;
    std::function<void(Result<T>)> done;

    // Ends the call; `response` is none when the window went away.
    static void finish(FileDialogCall* call, std::optional<gint> response) {
        std::unique_ptr<FileDialogCall> owned(call);
        T result = response ? call->answer_of(GTK_FILE_CHOOSER(call->dialog), *response) : T{};
        g_signal_handlers_disconnect_by_data(call->dialog, call);
        if (call->parent_handler != 0) g_signal_handler_disconnect(call->parent, call->parent_handler);
        if (!response) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(call->dialog));
        g_object_unref(call->dialog);
        call->done(std::move(result));
    }
    static void on_response(GtkNativeDialog*, gint response, gpointer self) {
        finish(static_cast<FileDialogCall*>(self), response);
    }
    static void on_parent_gone(GtkWidget*, gpointer self) {
        finish(static_cast<FileDialogCall*>(self), std::nullopt);
    }

    static void start(GtkFileChooserNative* dialog, GtkWindow* parent, T (*answer_of)(GtkFileChooser*, gint),
                      std::function<void(Result<T>)> done) {
        auto* call = new FileDialogCall{dialog, GTK_WIDGET(parent), 0, answer_of, std::move(done)};
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), call);
        if (parent != nullptr) {
            call->parent_handler = g_signal_connect(parent, "destroy", G_CALLBACK(on_parent_gone), call);
        }
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }
};

std::vector<std::string> opened_files(GtkFileChooser* chooser, gint response) {
    if (response != GTK_RESPONSE_ACCEPT) return {};
    return chosen_files(chooser);
}

std::optional<std::string> saved_file(GtkFileChooser* chooser, gint response) {
    if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
    gchar* name = gtk_file_chooser_get_filename(chooser);
    if (name == nullptr) return std::nullopt;
    std::string out = name;
    g_free(name);
    return out;
}

// The message dialog's completion: answered by the first response, or, when
// the dialog goes away without one (its window closed), as not confirmed.
struct PendingMessage {
    std::function<void(Result<bool>)> done;
    bool answered = false;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingMessage*>(data);
    if (pending->answered) return;
    pending->answered = true;
    pending->done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
    gtk_widget_destroy(GTK_WIDGET(dialog));  // the handler's data goes with it
}

void on_message_gone(gpointer data, GClosure*) {
    std::unique_ptr<PendingMessage> pending(static_cast<PendingMessage*>(data));
    if (!pending->answered) pending->done(false);
}

class GtkNativeServices : public NativeServices {
public:
    explicit GtkNativeServices(GtkWindowLookup lookup) : lookup_(std::move(lookup)) {}

    void open_dialog(const Window& parent, const OpenDialogOptions& o,
                     std::function<void(Result<std::vector<std::string>>)> done) override {
        const GtkFileChooserAction action = o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                        : GTK_FILE_CHOOSER_ACTION_OPEN;
        const std::string title = o.title.value_or(o.directory ? "Open Folder" : "Open File");
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(title.c_str(), toplevel(parent), action, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        gtk_file_chooser_set_select_multiple(chooser, o.multiple ? TRUE : FALSE);
        add_filters(chooser, o.filters);
        apply_default_path(chooser, o.default_path, false);
        FileDialogCall<std::vector<std::string>>::start(dialog, toplevel(parent), opened_files, std::move(done));
    }

    void save_dialog(const Window& parent, const SaveDialogOptions& o,
                     std::function<void(Result<std::optional<std::string>>)> done) override {
        const std::string title = o.title.value_or("Save File");
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(title.c_str(), toplevel(parent), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        add_filters(chooser, o.filters);
        apply_default_path(chooser, o.default_path, true);
        FileDialogCall<std::optional<std::string>>::start(dialog, toplevel(parent), saved_file, std::move(done));
    }

    void message_dialog(const Window& parent, const MessageDialogOptions& o,
                        std::function<void(Result<bool>)> done) override {
        const GtkMessageType type = o.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                                    : o.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                     : GTK_MESSAGE_INFO;
        GtkWidget* dialog = gtk_message_dialog_new(toplevel(parent),
                                                   static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL |
                                                                               GTK_DIALOG_DESTROY_WITH_PARENT),
                                                   type, GTK_BUTTONS_NONE, "%s", o.message.c_str());
        if (o.title) gtk_window_set_title(GTK_WINDOW(dialog), o.title->c_str());
        GtkDialog* d = GTK_DIALOG(dialog);
        switch (o.buttons) {
        case MessageButtons::Ok:
            gtk_dialog_add_button(d, o.ok_label.value_or("OK").c_str(), GTK_RESPONSE_OK);
            gtk_dialog_set_default_response(d, GTK_RESPONSE_OK);
            break;
        case MessageButtons::OkCancel:
            gtk_dialog_add_button(d, o.cancel_label.value_or("Cancel").c_str(), GTK_RESPONSE_CANCEL);
            gtk_dialog_add_button(d, o.ok_label.value_or("OK").c_str(), GTK_RESPONSE_OK);
            gtk_dialog_set_default_response(d, GTK_RESPONSE_OK);
            break;
        case MessageButtons::YesNo:
            gtk_dialog_add_button(d, o.cancel_label.value_or("No").c_str(), GTK_RESPONSE_NO);
            gtk_dialog_add_button(d, o.ok_label.value_or("Yes").c_str(), GTK_RESPONSE_YES);
            gtk_dialog_set_default_response(d, GTK_RESPONSE_YES);
            break;
        }
        g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response),
                              new PendingMessage{std::move(done)}, on_message_gone, GConnectFlags(0));
        gtk_window_present(GTK_WINDOW(dialog));
    }

    std::vector<MonitorInfo> monitors() override {
        std::vector<MonitorInfo> out;
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return out;
        const int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
            if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_info(m));
        }
        return out;
    }

    std::optional<MonitorInfo> monitor_of(const Window& window) override {
        GtkWindow* w = toplevel(window);
        GdkDisplay* display = gdk_display_get_default();
        if (w == nullptr || display == nullptr) return std::nullopt;
        GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(w));
        if (native == nullptr) return std::nullopt;  // not realized yet
        GdkMonitor* m = gdk_display_get_monitor_at_window(display, native);
        if (m == nullptr) return std::nullopt;
        return monitor_info(m);
    }

    std::optional<std::string> theme(const Window&) override {
        GtkSettings* settings = gtk_settings_get_default();
        if (settings == nullptr) return std::nullopt;
        gboolean prefer_dark = FALSE;
        gchar* name = nullptr;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
        const char* variable = std::getenv("GTK_THEME");
        std::string out = theme_of(prefer_dark != FALSE, name != nullptr ? name : "", variable != nullptr ? variable : "");
        g_free(name);
        return out;
    }

    std::optional<PhysicalPosition> cursor_position() override {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return std::nullopt;
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer == nullptr) return std::nullopt;
        gint x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // GDK gives logical pixels; the monitor under the pointer knows the scale.
        GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
        const int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
        return PhysicalPosition{x * scale, y * scale};
    }

    Result<void> toggle_devtools(const Window& window) override {
        auto parts = lookup_(window.label());
        if (!parts || parts->view == nullptr) return fail("the window has no web view");
        WebKitSettings* settings = webkit_web_view_get_settings(parts->view);
        if (!webkit_settings_get_enable_developer_extras(settings)) {
            webkit_settings_set_enable_developer_extras(settings, TRUE);
        }
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(parts->view);
        if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
            webkit_web_inspector_close(inspector);
        } else {
            webkit_web_inspector_show(inspector);
        }
        return {};
    }

private:
    GtkWindow* toplevel(const Window& window) const {
        auto parts = lookup_(window.label());
        return parts ? parts->window : nullptr;
    }

    GtkWindowLookup lookup_;
};

}  // namespace

std::shared_ptr<NativeServices> make_gtk_native_services(GtkWindowLookup lookup) {
    return std::make_shared<GtkNativeServices>(std::move(lookup));
}

}  // namespace tonvexa
