// Opens top-level windows for the window tests and keeps them until it is killed, as another application would:
// titles, positions, sizes, owners and states as asked, WM_CLASS "window_helper"/"Helper", _NET_WM_PID, and the
// _NET_WM_PING protocol, which it answers (or, with --hung, lists but never answers, like a client that hangs).
// Usage: window_helper [OPTION...] WINDOW...
//   WINDOW     TITLE@X,Y,WxH followed by any of +above, +minimized, +owner=N (N: an earlier window, from 0)
//   --hung          never reads an event after mapping its windows
//   --at-once       says "ready" right after mapping its windows, not waiting for the window manager
//   --no-pid        sets no _NET_WM_PID (the server still knows the process)
//   --no-ping       does not list _NET_WM_PING
//   --wm-name-only  sets the title as WM_NAME (STRING, Latin-1 bytes as given) only
//   --both-names    sets WM_NAME as well as _NET_WM_NAME, as the toolkits do
//   --shadow=L,R,T,B  _GTK_FRAME_EXTENTS, invisible borders drawn inside the window
//   --type=desktop|dock  _NET_WM_WINDOW_TYPE
// Prints "ready" once the window manager has taken in every window: mapped in its frame, or for a minimized one,
// given its WM_STATE (after 10 seconds without, all the same), so that a test sees the frames from the start.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

struct WindowSpec {
    std::string title;
    int x = 0, y = 0, width = 100, height = 100;
    bool above = false;
    bool minimized = false;
    int owner = -1;
};

bool parse(std::string const& text, WindowSpec& spec)
{
    auto const at = text.rfind('@');
    if (at == std::string::npos)
        return false;
    spec.title = text.substr(0, at);
    std::string rest = text.substr(at + 1);
    int used = 0;
    if (std::sscanf(rest.c_str(), "%d,%d,%dx%d%n", &spec.x, &spec.y, &spec.width, &spec.height, &used) != 4)
        return false;
    rest = rest.substr(used);
    while (!rest.empty()) {
        if (rest.rfind("+above", 0) == 0) {
            spec.above = true;
            rest = rest.substr(6);
        } else if (rest.rfind("+minimized", 0) == 0) {
            spec.minimized = true;
            rest = rest.substr(10);
        } else if (std::sscanf(rest.c_str(), "+owner=%d%n", &spec.owner, &used) == 1) {
            rest = rest.substr(used);
        } else {
            return false;
        }
    }
    return true;
}

bool has_property(Display* display, Window window, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool const found = XGetWindowProperty(display, window, property, 0, 1, False, AnyPropertyType, &type, &format,
                           &count, &after, &data)
            == Success
        && type != None;
    if (data != nullptr)
        XFree(data);
    return found;
}

// Until the manager has mapped each window (it reparents and places a window before) or, for a minimized one,
// set its WM_STATE, looked for every 50 ms. Other events stay queued for the main loop.
void wait_until_managed(Display* display, std::vector<Window> const& windows, std::vector<WindowSpec> const& specs)
{
    Atom const wm_state = XInternAtom(display, "WM_STATE", False);
    std::vector<bool> done(windows.size(), false);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        for (std::size_t i = 0; i < windows.size(); ++i) {
            if (!done[i] && specs[i].minimized)
                done[i] = has_property(display, windows[i], wm_state);
        }
        XEvent event;
        while (XCheckTypedEvent(display, MapNotify, &event)) {
            for (std::size_t i = 0; i < windows.size(); ++i) {
                if (event.xmap.window == windows[i])
                    done[i] = true;
            }
        }
        if (std::ranges::all_of(done, [](bool d) { return d; }))
            return;
        auto const left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            for (std::size_t i = 0; i < windows.size(); ++i) {
                if (!done[i])
                    std::fprintf(stderr, "window_helper: not taken in by the manager: %s\n", specs[i].title.c_str());
            }
            return;
        }
        pollfd descriptor { ConnectionNumber(display), POLLIN, 0 };
        ::poll(&descriptor, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    }
}

} // namespace

int main(int argc, char** argv)
{
    bool hung = false, at_once = false, no_pid = false, no_ping = false, wm_name_only = false, both_names = false;
    std::vector<long> shadow;
    std::string type;
    std::vector<WindowSpec> specs;
    for (int index = 1; index < argc; ++index) {
        std::string const argument = argv[index];
        long l = 0, r = 0, t = 0, b = 0;
        if (argument == "--hung") {
            hung = true;
        } else if (argument == "--at-once") {
            at_once = true;
        } else if (argument == "--no-pid") {
            no_pid = true;
        } else if (argument == "--no-ping") {
            no_ping = true;
        } else if (argument == "--wm-name-only") {
            wm_name_only = true;
        } else if (argument == "--both-names") {
            both_names = true;
        } else if (std::sscanf(argument.c_str(), "--shadow=%ld,%ld,%ld,%ld", &l, &r, &t, &b) == 4) {
            shadow = { l, r, t, b };
        } else if (argument.rfind("--type=", 0) == 0) {
            type = argument.substr(7);
        } else {
            WindowSpec spec;
            if (!parse(argument, spec)) {
                std::fprintf(stderr, "window_helper: not a window: %s\n", argument.c_str());
                return 2;
            }
            specs.push_back(spec);
        }
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "window_helper: no X display\n");
        return 1;
    }
    int const screen = DefaultScreen(display);
    Window const root = DefaultRootWindow(display);
    Atom const wm_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom const net_wm_ping = XInternAtom(display, "_NET_WM_PING", False);
    Atom const wm_delete = XInternAtom(display, "WM_DELETE_WINDOW", False);
    Atom const utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom const net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom const net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    Atom const net_wm_state = XInternAtom(display, "_NET_WM_STATE", False);
    Atom const above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
    std::vector<Window> windows;
    for (auto const& spec : specs) {
        XSetWindowAttributes attributes {};
        attributes.background_pixel = WhitePixel(display, screen);
        attributes.event_mask = StructureNotifyMask;
        Window const window = XCreateWindow(display, root, spec.x, spec.y, spec.width, spec.height, 0, CopyFromParent,
            InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
        XSizeHints size {};
        size.flags = USPosition | USSize;
        size.x = spec.x;
        size.y = spec.y;
        size.width = spec.width;
        size.height = spec.height;
        XSetWMNormalHints(display, window, &size);
        XClassHint hint { const_cast<char*>("window_helper"), const_cast<char*>("Helper") };
        XSetClassHint(display, window, &hint);
        if (wm_name_only || both_names) {
            XChangeProperty(display, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                reinterpret_cast<unsigned char const*>(spec.title.data()), static_cast<int>(spec.title.size()));
        }
        if (!wm_name_only) {
            XChangeProperty(display, window, net_wm_name, utf8, 8, PropModeReplace,
                reinterpret_cast<unsigned char const*>(spec.title.data()), static_cast<int>(spec.title.size()));
        }
        if (!no_pid) {
            long const pid = getpid();
            XChangeProperty(display, window, net_wm_pid, XA_CARDINAL, 32, PropModeReplace,
                reinterpret_cast<unsigned char const*>(&pid), 1);
        }
        std::vector<Atom> protocols { wm_delete };
        if (!no_ping)
            protocols.push_back(net_wm_ping);
        XSetWMProtocols(display, window, protocols.data(), static_cast<int>(protocols.size()));
        if (!shadow.empty()) {
            XChangeProperty(display, window, XInternAtom(display, "_GTK_FRAME_EXTENTS", False), XA_CARDINAL, 32,
                PropModeReplace, reinterpret_cast<unsigned char const*>(shadow.data()), 4);
        }
        if (!type.empty()) {
            std::string const name = type == "desktop" ? "_NET_WM_WINDOW_TYPE_DESKTOP" : "_NET_WM_WINDOW_TYPE_DOCK";
            Atom const value = XInternAtom(display, name.c_str(), False);
            XChangeProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                PropModeReplace, reinterpret_cast<unsigned char const*>(&value), 1);
        }
        if (spec.above) {
            XChangeProperty(display, window, net_wm_state, XA_ATOM, 32, PropModeReplace,
                reinterpret_cast<unsigned char const*>(&above), 1);
        }
        if (spec.owner >= 0 && spec.owner < static_cast<int>(windows.size()))
            XSetTransientForHint(display, window, windows[spec.owner]);
        if (spec.minimized) {
            XWMHints wm_hints {};
            wm_hints.flags = StateHint;
            wm_hints.initial_state = IconicState;
            XSetWMHints(display, window, &wm_hints);
        }
        XMapWindow(display, window);
        windows.push_back(window);
    }
    XSync(display, False);
    if (!at_once)
        wait_until_managed(display, windows, specs);
    std::puts("ready");
    std::fflush(stdout);
    if (hung) {
        for (;;)
            pause();
    }
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == ClientMessage && event.xclient.message_type == wm_protocols
            && static_cast<Atom>(event.xclient.data.l[0]) == net_wm_ping) {
            event.xclient.window = root;
            XSendEvent(display, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &event);
            XFlush(display);
        }
    }
}
