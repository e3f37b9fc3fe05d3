// Defines logical monitors on the X display for tests and keeps them while it runs. Xvfb resets itself when its
// last client leaves, and the monitors go with it (which is why `xrandr --setmonitor` alone can't serve): this
// stays connected, and on SIGTERM or SIGINT takes its monitors away itself before it exits, for the case that other
// clients keep the server alive.
// Usage: monitor_holder MONITOR...  with MONITOR as WIDTH/MMxHEIGHT/MM+X+Y in xrandr's notation (pixels and
// millimetres), "*" in front for the primary one. The first monitor takes over the screen's outputs, so that the
// server's own monitor for them goes away meanwhile. Prints "ready" once the monitors are there.
#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

struct Monitor {
    bool primary = false;
    int width = 0, width_mm = 0, height = 0, height_mm = 0, x = 0, y = 0;
};

bool parse(char const* text, Monitor& monitor)
{
    if (*text == '*') {
        monitor.primary = true;
        ++text;
    }
    int used = 0;
    return std::sscanf(text, "%d/%dx%d/%d+%d+%d%n", &monitor.width, &monitor.width_mm, &monitor.height,
               &monitor.height_mm, &monitor.x, &monitor.y, &used)
        == 6
        && text[used] == '\0';
}

volatile std::sig_atomic_t stop_requested = 0;

void on_stop(int)
{
    stop_requested = 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<Monitor> monitors;
    for (int index = 1; index < argc; ++index) {
        Monitor monitor;
        if (!parse(argv[index], monitor)) {
            std::fprintf(stderr, "monitor_holder: not a monitor: %s\n", argv[index]);
            return 2;
        }
        monitors.push_back(monitor);
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "monitor_holder: no X display\n");
        return 1;
    }
    Window const root = DefaultRootWindow(display);
    struct sigaction stop { };
    stop.sa_handler = on_stop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    std::vector<Atom> names;
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    for (std::size_t index = 0; index < monitors.size(); ++index) {
        auto const& wanted = monitors[index];
        int const outputs = index == 0 && resources ? resources->noutput : 0;
        XRRMonitorInfo* monitor = XRRAllocateMonitor(display, outputs);
        char name[48];
        std::snprintf(name, sizeof name, "test-monitor-%zu", index);
        monitor->name = XInternAtom(display, name, False);
        names.push_back(monitor->name);
        monitor->primary = wanted.primary;
        monitor->automatic = False;
        monitor->x = wanted.x;
        monitor->y = wanted.y;
        monitor->width = wanted.width;
        monitor->height = wanted.height;
        monitor->mwidth = wanted.width_mm;
        monitor->mheight = wanted.height_mm;
        for (int output = 0; output < outputs; ++output)
            monitor->outputs[output] = resources->outputs[output];
        XRRSetMonitor(display, root, monitor);
        XRRFreeMonitors(monitor);
    }
    if (resources)
        XRRFreeScreenResources(resources);
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);
    while (!stop_requested)
        pause();
    for (Atom name : names)
        XRRDeleteMonitor(display, root, name);
    XCloseDisplay(display);
    return 0;
}
