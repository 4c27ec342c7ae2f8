#include "shell/gtk/menu_gtk.hpp"

#include <vector>

namespace tonvexa {

namespace {

// What an item's "activate" handler needs; freed with the item.
struct Activation {
    App* app;
    std::string window;
    std::weak_ptr<MenuNode> node;
    GtkMenuWindows* windows;
};

void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

void toggle_fullscreen(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN)) {
        gtk_window_unfullscreen(window);
    } else {
        gtk_window_fullscreen(window);
    }
}

void show_about(App& app, GtkWindow* parent, const AboutMetadata& about) {
    GtkWidget* dialog = gtk_about_dialog_new();
    GtkAboutDialog* d = GTK_ABOUT_DIALOG(dialog);
    const AppConfiguration& config = app.context().config;
    gtk_about_dialog_set_program_name(d, about.name.value_or(config.product_name).c_str());
    gtk_about_dialog_set_version(d, about.version.value_or(config.version).c_str());
    if (about.comments) gtk_about_dialog_set_comments(d, about.comments->c_str());
    if (about.copyright) gtk_about_dialog_set_copyright(d, about.copyright->c_str());
    if (about.license) gtk_about_dialog_set_license(d, about.license->c_str());
    if (about.website) gtk_about_dialog_set_website(d, about.website->c_str());
    if (about.website_label) gtk_about_dialog_set_website_label(d, about.website_label->c_str());
    if (!about.authors.empty()) {
        std::vector<const char*> names;
        for (const std::string& a : about.authors) names.push_back(a.c_str());
        names.push_back(nullptr);
        gtk_about_dialog_set_authors(d, names.data());
    }
    if (parent != nullptr) gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(dialog);
}

void run_predefined(Activation& a, const MenuNode& node) {
    auto parts = a.windows->find(a.window);
    if (node.predefined == PredefinedItem::Quit) {
        a.app->exit(0);
        return;
    }
    if (!parts) return;
    GtkWindow* window = parts->window;
    WebKitWebView* view = parts->view;
    auto edit = [view](const char* command) { webkit_web_view_execute_editing_command(view, command); };
    switch (node.predefined) {
        case PredefinedItem::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
        case PredefinedItem::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
        case PredefinedItem::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
        case PredefinedItem::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
        case PredefinedItem::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
        case PredefinedItem::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
        case PredefinedItem::Minimize: gtk_window_iconify(window); break;
        case PredefinedItem::Maximize:
            if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
            else gtk_window_maximize(window);
            break;
        case PredefinedItem::Fullscreen: toggle_fullscreen(window); break;
        case PredefinedItem::CloseWindow: gtk_window_close(window); break;
        case PredefinedItem::About: show_about(*a.app, window, node.about); break;
        case PredefinedItem::Separator:
        case PredefinedItem::Quit: break;
    }
}

void on_activate(GtkMenuItem* item, gpointer data) {
    auto* a = static_cast<Activation*>(data);
    MenuPtr node = a->node.lock();
    if (!node) return;
    if (node->kind == MenuKind::Predefined) {
        run_predefined(*a, *node);
        return;
    }
    if (node->kind == MenuKind::Submenu) return;
    if (node->kind == MenuKind::Check) node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
    menu_item_activated(*a->app, a->window, node);
}

GdkPixbuf* icon_pixbuf(const ImageResource& image) {
    // The pixels are copied: the image may be closed while the menu shows.
    GBytes* bytes = g_bytes_new(image.rgba().data(), image.rgba().size());
    GdkPixbuf* full = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width()),
                                                static_cast<int>(image.height()), static_cast<int>(image.width() * 4));
    g_bytes_unref(bytes);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, 16, 16, GDK_INTERP_BILINEAR);
    g_object_unref(full);
    return scaled;
}

class Builder {
public:
    Builder(App& app, GtkMenuWindows* windows, std::string window, GtkAccelGroup* accel)
        : app_(app), windows_(windows), window_(std::move(window)), accel_(accel) {}

    GtkWidget* shell(GtkWidget* shell, const MenuNode& menu, int depth = 0) {
        for (const MenuPtr& item : menu.items) {
            if (GtkWidget* w = this->item(item, depth)) gtk_menu_shell_append(GTK_MENU_SHELL(shell), w);
        }
        return shell;
    }

private:
    GtkWidget* item(const MenuPtr& node, int depth) {
        GtkWidget* w = nullptr;
        switch (node->kind) {
            case MenuKind::Menu: return nullptr;
            case MenuKind::Submenu: {
                w = gtk_menu_item_new_with_label(node->text.c_str());
                GtkWidget* sub = gtk_menu_new();
                if (accel_ != nullptr) gtk_menu_set_accel_group(GTK_MENU(sub), accel_);
                // A menu that holds itself cannot be made; the depth stays bounded all the same.
                if (depth < 32) shell(sub, *node, depth + 1);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
                break;
            }
            case MenuKind::Check:
                w = gtk_check_menu_item_new_with_label(node->text.c_str());
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), node->checked);
                break;
            case MenuKind::Icon: {
                w = gtk_menu_item_new();
                GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
                if (node->icon) {
                    GdkPixbuf* pixbuf = icon_pixbuf(*node->icon);
                    gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(pixbuf), FALSE, FALSE, 0);
                    g_object_unref(pixbuf);
                }
                GtkWidget* label = gtk_accel_label_new(node->text.c_str());
                gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
                gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), w);
                gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
                gtk_container_add(GTK_CONTAINER(w), box);
                break;
            }
            case MenuKind::Predefined:
                if (node->predefined == PredefinedItem::Separator) return gtk_separator_menu_item_new();
                w = gtk_menu_item_new_with_label(node->text.c_str());
                break;
            case MenuKind::Item: w = gtk_menu_item_new_with_label(node->text.c_str()); break;
        }
        gtk_widget_set_name(w, node->id.c_str());
        gtk_widget_set_sensitive(w, node->enabled);
        if (node->accelerator && accel_ != nullptr && node->kind != MenuKind::Submenu) {
            if (auto text = gtk_accelerator(*node->accelerator)) {
                guint key = 0;
                GdkModifierType mods{};
                gtk_accelerator_parse(text->c_str(), &key, &mods);
                if (key != 0) gtk_widget_add_accelerator(w, "activate", accel_, key, mods, GTK_ACCEL_VISIBLE);
            }
        }
        g_signal_connect_data(w, "activate", G_CALLBACK(on_activate),
                              new Activation{&app_, window_, node, windows_}, free_activation, GConnectFlags{});
        return w;
    }

    App& app_;
    GtkMenuWindows* windows_;
    std::string window_;
    GtkAccelGroup* accel_;
};

class GtkMenuHost : public MenuHost {
public:
    GtkMenuHost(App& app, GtkMenuWindows windows) : app_(app), windows_(std::move(windows)) {}
    ~GtkMenuHost() override {
        if (idle_ != 0) g_source_remove(idle_);
    }

    void menus_changed() override {
        // Many changes in a row are drawn once, on the next turn of the loop.
        if (idle_ != 0) return;
        idle_ = g_idle_add(
            [](gpointer self) -> gboolean {
                auto* host = static_cast<GtkMenuHost*>(self);
                host->idle_ = 0;
                host->draw_bars();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    Result<void> popup(const std::string& label, const MenuPtr& menu,
                       std::optional<std::pair<double, double>> at) override {
        auto parts = windows_.find(label);
        if (!parts || !gtk_widget_get_realized(GTK_WIDGET(parts->view))) {
            return fail(format_window_gone(label));
        }
        GtkAccelGroup* accel = gtk_accel_group_new();
        GtkWidget* shell = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(shell), accel);
        g_object_set_data_full(G_OBJECT(shell), "tonvexa-accel", accel, g_object_unref);
        Builder(app_, &windows_, label, accel).shell(shell, *menu);
        gtk_menu_attach_to_widget(GTK_MENU(shell), GTK_WIDGET(parts->view), nullptr);
        gtk_widget_show_all(shell);
        // The menu goes once it is dismissed, whether an item was chosen or not.
        g_signal_connect(shell, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                             g_idle_add(
                                 [](gpointer w) -> gboolean {
                                     gtk_widget_destroy(GTK_WIDGET(w));
                                     return G_SOURCE_REMOVE;
                                 },
                                 m);
                         }),
                         nullptr);
        if (at) {
            GdkRectangle rect{static_cast<int>(at->first), static_cast<int>(at->second), 1, 1};
            gtk_menu_popup_at_rect(GTK_MENU(shell), gtk_widget_get_window(GTK_WIDGET(parts->view)), &rect,
                                   GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
        } else {
            gtk_menu_popup_at_pointer(GTK_MENU(shell), nullptr);
        }
        return {};
    }

private:
    static std::string format_window_gone(const std::string& label) {
        return "the window " + label + " is not on screen";
    }

    void draw_bars() {
        auto bars = menu_bars(app_);
        for (const std::string& label : windows_.labels()) {
            auto parts = windows_.find(label);
            if (!parts || parts->box == nullptr) continue;
            // The bar drawn before goes; the new one takes its place above the page.
            GList* children = gtk_container_get_children(GTK_CONTAINER(parts->box));
            for (GList* l = children; l != nullptr; l = l->next) {
                if (GTK_IS_MENU_BAR(l->data)) gtk_widget_destroy(GTK_WIDGET(l->data));
            }
            g_list_free(children);
            MenuPtr menu = bars->bar_of(label);
            if (!menu) continue;
            GtkWidget* bar = Builder(app_, &windows_, label, parts->accel).shell(gtk_menu_bar_new(), *menu);
            gtk_widget_set_name(bar, menu->id.c_str());
            gtk_box_pack_start(parts->box, bar, FALSE, FALSE, 0);
            gtk_box_reorder_child(parts->box, bar, 0);
            gtk_widget_show_all(bar);
        }
    }

    App& app_;
    GtkMenuWindows windows_;
    guint idle_ = 0;
};

}  // namespace

std::shared_ptr<MenuHost> make_gtk_menu_host(App& app, GtkMenuWindows windows) {
    return std::make_shared<GtkMenuHost>(app, std::move(windows));
}

}  // namespace tonvexa
