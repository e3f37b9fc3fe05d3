// A test client window that records the input events it receives through XInput2, with the text of each key
// press as Xutf8LookupString gives it and the device the event came from, on a connection and a thread of its
// own. Include it after every other header: Xlib's macros (None, Status, Success, ...) break declarations after
// them.
#pragma once

#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>

namespace larkspire::test {

struct RecordedEvent {
    int type = 0;      // XI_KeyPress, XI_KeyRelease, XI_ButtonPress, XI_ButtonRelease, XI_Motion
    std::string text;  // Of a key press.
    KeySym keysym = 0; // Of a key press.
    int detail = 0;    // The keycode or the button.
    int x = 0;         // Root coordinates.
    int y = 0;
    std::string device; // The slave device that sent it.
    std::chrono::steady_clock::time_point at;
};

// An override-redirect window over (x, y, width, height) of the screen, mapped on top with the keyboard focus.
class EventRecorder {
public:
    EventRecorder(int x, int y, unsigned width, unsigned height)
    {
        std::setlocale(LC_CTYPE, "C.UTF-8");
        XSetLocaleModifiers("@im=none");
        m_display = XOpenDisplay(nullptr);
        int event = 0, error = 0;
        XQueryExtension(m_display, "XInputExtension", &m_xi_opcode, &event, &error);
        int major = 2, minor = 2;
        XIQueryVersion(m_display, &major, &minor);
        XSetWindowAttributes attributes {};
        attributes.override_redirect = True;
        attributes.background_pixel = WhitePixel(m_display, DefaultScreen(m_display));
        m_window = XCreateWindow(m_display, DefaultRootWindow(m_display), x, y, width, height, 0, CopyFromParent,
            InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        for (int type : { XI_KeyPress, XI_KeyRelease, XI_ButtonPress, XI_ButtonRelease, XI_Motion })
            XISetMask(bits, type);
        XIEventMask mask { XIAllMasterDevices, sizeof bits, bits };
        XISelectEvents(m_display, m_window, &mask, 1);
        XSelectInput(m_display, m_window, StructureNotifyMask);
        m_im = XOpenIM(m_display, nullptr, nullptr, nullptr);
        if (m_im)
            m_ic = XCreateIC(m_im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, m_window,
                XNFocusWindow, m_window, nullptr);
        XMapRaised(m_display, m_window);
        for (XEvent mapped; !XCheckTypedWindowEvent(m_display, m_window, MapNotify, &mapped);)
            XSync(m_display, False);
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        XSync(m_display, False);
        m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~EventRecorder()
    {
        m_thread.request_stop();
        m_thread.join();
        if (m_ic)
            XDestroyIC(m_ic);
        if (m_im)
            XCloseIM(m_im);
        XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
    }
    EventRecorder(EventRecorder const&) = delete;
    EventRecorder& operator=(EventRecorder const&) = delete;

    std::vector<RecordedEvent> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }
    // Waits until `condition` holds for the events so far; whether it did within `timeout`.
    bool wait_for(std::function<bool(std::vector<RecordedEvent> const&)> const& condition,
        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return condition(m_events); });
    }
    // The text of the key presses so far.
    std::string text() const
    {
        std::string text;
        for (auto const& event : events())
            text += event.text;
        return text;
    }

private:
    void run(std::stop_token const& stop)
    {
        while (!stop.stop_requested()) {
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type == MappingNotify) {
                    XRefreshKeyboardMapping(&event.xmapping);
                    continue;
                }
                XGenericEventCookie* cookie = &event.xcookie;
                if (cookie->type != GenericEvent || cookie->extension != m_xi_opcode
                    || !XGetEventData(m_display, cookie))
                    continue;
                record(cookie->evtype, *static_cast<XIDeviceEvent*>(cookie->data));
                XFreeEventData(m_display, cookie);
            }
            pollfd fd { ConnectionNumber(m_display), POLLIN, 0 };
            poll(&fd, 1, 20);
        }
    }

    void record(int type, XIDeviceEvent const& device)
    {
        RecordedEvent recorded;
        recorded.type = type;
        recorded.detail = device.detail;
        recorded.x = static_cast<int>(device.root_x);
        recorded.y = static_cast<int>(device.root_y);
        recorded.at = std::chrono::steady_clock::now();
        int count = 0;
        if (XIDeviceInfo* info = XIQueryDevice(m_display, device.sourceid, &count)) {
            recorded.device = info->name;
            XIFreeDeviceInfo(info);
        }
        if (type == XI_KeyPress) {
            XKeyEvent key {};
            key.type = KeyPress;
            key.display = m_display;
            key.window = m_window;
            key.root = device.root;
            key.time = device.time;
            key.keycode = static_cast<unsigned>(device.detail);
            key.state
                = static_cast<unsigned>(device.mods.effective) | (static_cast<unsigned>(device.group.effective) << 13);
            char buffer[64] = {};
            Status status = 0;
            int const length = m_ic
                ? Xutf8LookupString(m_ic, &key, buffer, sizeof buffer - 1, &recorded.keysym, &status)
                : XLookupString(&key, buffer, sizeof buffer - 1, &recorded.keysym, nullptr);
            recorded.text.assign(buffer, static_cast<std::size_t>(std::max(length, 0)));
        }
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back(std::move(recorded));
        }
        m_changed.notify_all();
    }

    Display* m_display = nullptr;
    int m_xi_opcode = 0;
    Window m_window = 0;
    XIM m_im = nullptr;
    XIC m_ic = nullptr;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<RecordedEvent> m_events;
    std::jthread m_thread; // Last, so that it ends before the members that it uses go.
};

} // namespace larkspire::test
