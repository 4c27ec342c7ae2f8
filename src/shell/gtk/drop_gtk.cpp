#include "shell/gtk/drop_gtk.hpp"

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace tonvexa {

namespace {

enum class Phase { Idle, Entering, Inside, Dropping };

struct DropState {
    DropEmit emit;
    Phase phase = Phase::Idle;
    int x = 0, y = 0;
    guint leave_idle = 0;
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    ~DropState() {
        if (leave_idle != 0) g_source_remove(leave_idle);
    }
};

bool carries_files(GdkDragContext* context, const DropState& s) {
    for (GList* l = gdk_drag_context_list_targets(context); l != nullptr; l = l->next) {
        if (GDK_POINTER_TO_ATOM(l->data) == s.uri_list) return true;
    }
    return false;
}

Json position(GtkWidget* widget, int x, int y) {
    int scale = gtk_widget_get_scale_factor(widget);
    return Json{{"x", x * scale}, {"y", y * scale}};
}

std::vector<std::string> paths_of(GtkSelectionData* data) {
    std::vector<std::string> out;
    gchar** uris = gtk_selection_data_get_uris(data);
    if (uris == nullptr) return out;
    for (gchar** u = uris; *u != nullptr; ++u) {
        gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
        if (path != nullptr) {
            out.emplace_back(path);
            g_free(path);
        }
    }
    g_strfreev(uris);
    return out;
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* s = static_cast<DropState*>(data);
    if (!carries_files(context, *s)) return FALSE;  // the web view's own drag
    if (s->leave_idle != 0) {
        // The pointer came back before the leave went out: the drag goes on.
        g_source_remove(s->leave_idle);
        s->leave_idle = 0;
    }
    s->x = x;
    s->y = y;
    if (s->phase == Phase::Idle) {
        // The paths come with the data, asked for now; "enter" waits for them.
        s->phase = Phase::Entering;
        gtk_drag_get_data(widget, context, s->uri_list, time);
    } else if (s->phase == Phase::Inside) {
        s->emit(kDragOverEvent, Json{{"position", position(widget, x, y)}});
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    auto* s = static_cast<DropState*>(data);
    if (s->phase == Phase::Idle || !carries_files(context, *s)) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK sends a leave before every drop too: the leave goes out only when
    // no drop follows on this turn of the loop.
    if (s->leave_idle != 0) return;
    s->leave_idle = g_idle_add(
        [](gpointer p) -> gboolean {
            auto* st = static_cast<DropState*>(p);
            st->leave_idle = 0;
            if (st->phase != Phase::Dropping && st->phase != Phase::Idle) {
                st->phase = Phase::Idle;
                st->emit(kDragLeaveEvent, Json(nullptr));
            }
            return G_SOURCE_REMOVE;
        },
        s);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* s = static_cast<DropState*>(data);
    if (!carries_files(context, *s)) return FALSE;
    if (s->leave_idle != 0) {
        g_source_remove(s->leave_idle);
        s->leave_idle = 0;
    }
    s->x = x;
    s->y = y;
    s->phase = Phase::Dropping;
    gtk_drag_get_data(widget, context, s->uri_list, time);
    return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
             guint time, gpointer data) {
    auto* s = static_cast<DropState*>(data);
    if (s->phase != Phase::Entering && s->phase != Phase::Dropping) return;  // the web view's own
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    Json paths = Json::array();
    for (const std::string& p : paths_of(selection)) paths.push_back(p);
    Json payload = {{"paths", paths}, {"position", position(widget, s->x, s->y)}};
    if (s->phase == Phase::Entering) {
        s->phase = Phase::Inside;
        s->emit(kDragEnterEvent, payload);
        return;
    }
    s->phase = Phase::Idle;
    s->emit(kDragDropEvent, payload);
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
}

}  // namespace

void handle_file_drops(WebKitWebView* view, DropEmit emit) {
    auto* s = new DropState();
    s->emit = std::move(emit);
    // Connected before the web view's own handlers run (they are the class's,
    // run last), so a file drag never reaches the page as a web drag.
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), s);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), s);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), s);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), s);
    g_object_set_data_full(G_OBJECT(view), "tonvexa-drops", s, [](gpointer p) { delete static_cast<DropState*>(p); });
}

}  // namespace tonvexa
