// Drags files onto a window of the X server as a file manager would, through
// the XDND protocol (version 5): enter, a few positions, then a drop (or a
// leave with --leave). Serves the files as "text/uri-list" when the target
// asks. For window tests: the shell's own handling of dropped files.
//
//   xdnd_drag --title TITLE --at X,Y [--leave] FILE...
//
// X,Y are pixels from the top left of the target window. Exit status 0 when
// the target took part (status answers; for a drop, its finished message),
// 1 otherwise; every wait is bounded.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

Display* dpy = nullptr;
Window source = 0;
Window target = 0;
Atom a(const char* name) { return XInternAtom(dpy, name, False); }

// The window's title as GTK sets it: _NET_WM_NAME in UTF-8.
std::string title_of(Window w) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(dpy, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        out.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data != nullptr) XFree(data);
    return out;
}

std::optional<Window> find_titled(Window w, const std::string& title, int depth = 0) {
    if (title_of(w) == title) return w;
    if (depth > 3) return std::nullopt;
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < n && !found; ++i) found = find_titled(children[i], title, depth + 1);
    if (children) XFree(children);
    return found;
}

void send(Atom type, long l0, long l1, long l2, long l3, long l4) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = dpy;
    e.xclient.window = target;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = l0;
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(dpy, target, False, NoEventMask, &e);
    XFlush(dpy);
}

Time server_time() {
    // A zero-length change of one of our properties gives the server's time.
    Atom prop = a("TONVEXA_TIME");
    XChangeProperty(dpy, source, prop, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent e;
    XWindowEvent(dpy, source, PropertyChangeMask, &e);
    return e.xproperty.time;
}

std::string uri_list;
int status_answers = 0;
bool finished = false;
bool accepted = false;

// Handles what comes in for up to `ms` milliseconds, or until `until()`.
template <class F>
void pump(int ms, F until) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end && !until()) {
        while (XPending(dpy) > 0) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == ClientMessage && e.xclient.message_type == a("XdndStatus")) {
                ++status_answers;
                accepted = (e.xclient.data.l[1] & 1) != 0;
            } else if (e.type == ClientMessage && e.xclient.message_type == a("XdndFinished")) {
                finished = true;
                accepted = (e.xclient.data.l[1] & 1) != 0;
            } else if (e.type == SelectionRequest) {
                XSelectionRequestEvent& r = e.xselectionrequest;
                XEvent reply{};
                reply.xselection.type = SelectionNotify;
                reply.xselection.display = dpy;
                reply.xselection.requestor = r.requestor;
                reply.xselection.selection = r.selection;
                reply.xselection.target = r.target;
                reply.xselection.time = r.time;
                reply.xselection.property = None;
                if (r.target == a("text/uri-list") && r.property != None) {
                    XChangeProperty(dpy, r.requestor, r.property, r.target, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(uri_list.data()),
                                    static_cast<int>(uri_list.size()));
                    reply.xselection.property = r.property;
                }
                XSendEvent(dpy, r.requestor, False, NoEventMask, &reply);
                XFlush(dpy);
            }
        }
        if (until()) break;
        struct timespec t{0, 5 * 1000 * 1000};
        nanosleep(&t, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string title;
    int x = -1, y = -1;
    bool leave = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--title" && i + 1 < argc) {
            title = argv[++i];
        } else if (arg == "--at" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%d,%d", &x, &y) != 2) x = -1;
        } else if (arg == "--leave") {
            leave = true;
        } else {
            files.push_back(arg);
        }
    }
    if (title.empty() || x < 0 || y < 0 || files.empty()) {
        std::fprintf(stderr, "usage: xdnd_drag --title TITLE --at X,Y [--leave] FILE...\n");
        return 2;
    }
    dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) {
        std::fprintf(stderr, "xdnd_drag: cannot open the display\n");
        return 1;
    }
    Window root = DefaultRootWindow(dpy);
    std::optional<Window> found;
    for (int tries = 0; tries < 100 && !found; ++tries) {
        found = find_titled(root, title);
        if (!found) pump(100, [] { return false; });
    }
    if (!found) {
        std::fprintf(stderr, "xdnd_drag: no window titled %s\n", title.c_str());
        return 1;
    }
    target = *found;
    for (const std::string& f : files) {
        char* real = realpath(f.c_str(), nullptr);
        uri_list += "file://" + std::string(real ? real : f.c_str()) + "\r\n";
        std::free(real);
    }
    source = XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, source, PropertyChangeMask);
    const Time now = server_time();
    XSetSelectionOwner(dpy, a("XdndSelection"), source, now);
    int tx = 0, ty = 0;
    Window child;
    XTranslateCoordinates(dpy, target, root, x, y, &tx, &ty, &child);

    send(a("XdndEnter"), static_cast<long>(source), 5L << 24, static_cast<long>(a("text/uri-list")), 0, 0);
    // A few positions, each waiting for its status, as a moving pointer sends them.
    for (int step = 0; step < 4; ++step) {
        const int before = status_answers;
        send(a("XdndPosition"), static_cast<long>(source), 0, ((tx + step) << 16) | (ty + step),
             static_cast<long>(now), static_cast<long>(a("XdndActionCopy")));
        pump(5000, [before] { return status_answers > before; });
    }
    if (status_answers == 0) {
        std::fprintf(stderr, "xdnd_drag: the window never answered a position\n");
        return 1;
    }
    if (leave) {
        send(a("XdndLeave"), static_cast<long>(source), 0, 0, 0, 0);
        pump(300, [] { return false; });
        std::printf("left\n");
        return 0;
    }
    send(a("XdndDrop"), static_cast<long>(source), 0, static_cast<long>(now), 0, 0);
    pump(10000, [] { return finished; });
    std::printf("%s %s\n", finished ? "finished" : "unfinished", accepted ? "accepted" : "refused");
    XCloseDisplay(dpy);
    return finished && accepted ? 0 : 1;
}
