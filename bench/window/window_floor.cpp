// The floor of the window benchmark: the least a GTK3 + WebKitGTK program
// does to show a page. One window of the program's size, one web view, a
// small page with a heading, a few lines of text and a few boxes served
// from memory through a URI scheme of its own. No bridge, no command, no
// page script, no web font.
//
//   window-floor            WebKit as it comes
//   window-floor --same-compositing
//                           the program's own compositing decision first,
//                           so that the two are compared drawing alike
//   window-floor --meters   eight meters moved ten times a second instead
//                           (with either of the above)
#include <csignal>
#include <cstring>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/compositing.hpp"

namespace {

constexpr const char page[] = R"(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>floor</title>
<style>
  html, body { margin: 0; height: 100%; background: #020617; color: #e2e8f0; font-family: sans-serif; }
  header { padding: 10px 16px; border-bottom: 1px solid #1e293b; background: #0f172a; }
  main { display: flex; gap: 16px; padding: 20px; }
  section { flex: 1; border: 1px solid #1e293b; border-radius: 12px; background: #0f172a; padding: 16px; }
  h1 { font-size: 16px; margin: 0; } p { font-size: 14px; color: #94a3b8; }
  code { font-family: monospace; font-size: 12px; }
</style></head>
<body><header><h1>Window floor</h1></header>
<main>
  <section><h2>Devices</h2><p>One controller</p><code>8888:0001 · 1:5</code></section>
  <section><h2>Levels</h2><p>In L, In R, Out L, Out R</p><code>-12.0 dB</code></section>
  <section><h2>Firmware</h2><p>No image open</p><code>00 01 02 03</code></section>
</main></body></html>)";

// The same page with eight meters that a script moves ten times a second:
// what any page costs that redraws meters at the program's reading rate.
constexpr const char meters_page[] = R"(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>floor</title>
<style>
  html, body { margin: 0; height: 100%; background: #020617; color: #e2e8f0; font-family: sans-serif; }
  section { margin: 20px; border: 1px solid #1e293b; border-radius: 12px; background: #0f172a; padding: 16px; }
  .row { display: flex; align-items: center; gap: 12px; margin: 8px 0; font-size: 14px; }
  .track { position: relative; flex: 1; height: 16px; background: #020617; }
  .bar { position: absolute; top: 0; bottom: 0; left: 0; background: #a3e635; }
  .v { width: 64px; text-align: right; font-family: monospace; }
</style></head>
<body><section id="m"></section>
<script>
  const m = document.getElementById('m'), rows = [];
  for (let i = 0; i < 8; i++) {
    const r = document.createElement('div'); r.className = 'row';
    r.innerHTML = '<span>Meter ' + i + '</span><div class="track"><div class="bar"></div></div><span class="v"></span>';
    m.append(r); rows.push([r.querySelector('.bar'), r.querySelector('.v')]);
  }
  let n = 0;
  setInterval(() => {
    n++;
    rows.forEach(([bar, v], i) => {
      const db = -30 + 25 * Math.abs(Math.sin((n + i) / 7));
      bar.style.width = ((db + 60) / 66 * 100).toFixed(1) + '%';
      v.textContent = db.toFixed(1);
    });
  }, 100);
</script></body></html>)";

bool meters = false;

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* text = meters ? meters_page : page;
    gsize size = meters ? sizeof meters_page - 1 : sizeof page - 1;
    GInputStream* body = g_memory_input_stream_new_from_data(text, size, nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, size);
    webkit_uri_scheme_response_set_content_type(response, "text/html");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(body);
}

gboolean stop(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--same-compositing") == 0) tonvexa::apply_compositing_choice();
        if (std::strcmp(argv[i], "--meters") == 0) meters = true;
    }
    gtk_init(&argc, &argv);
    g_unix_signal_add(SIGTERM, stop, nullptr);
    g_unix_signal_add(SIGINT, stop, nullptr);

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Window floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 1080, 720);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    g_object_unref(context);
    return 0;
}
