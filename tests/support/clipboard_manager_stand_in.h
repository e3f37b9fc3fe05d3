// A stand-in clipboard manager for tests, on the display that DISPLAY names. Include it after every other header:
// Xlib's macros (None, Status, Success, ...) break declarations after them.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

namespace larkspire::test {

// On a connection and thread of its own. It owns CLIPBOARD_MANAGER; asked to save
// (SAVE_TARGETS), it converts each target that the owner listed, keeps what it got, takes the clipboard over,
// serves it from then on and says it saved. It may instead refuse, or never answer.
class StandInManager {
public:
    enum class Mode { Save, Refuse, Silent };

    explicit StandInManager(Mode mode)
        : m_mode(mode)
        , m_display(XOpenDisplay(nullptr))
    {
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
        m_clipboard = atom("CLIPBOARD");
        m_manager = atom("CLIPBOARD_MANAGER");
        m_save_targets = atom("SAVE_TARGETS");
        m_targets = atom("TARGETS");
        m_property = atom("STAND_IN_MANAGER");
        XSetSelectionOwner(m_display, m_manager, m_window, CurrentTime);
        XSync(m_display, False);
        m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~StandInManager()
    {
        m_thread.request_stop();
        m_thread.join();
        XCloseDisplay(m_display);
    }

    // Target name to data, as saved.
    std::map<std::string, std::string> saved() const
    {
        std::lock_guard lock(m_mutex);
        return m_saved;
    }
    int save_requests() const { return m_save_requests.load(); }

private:
    Atom atom(char const* name) { return XInternAtom(m_display, name, False); }

    std::string name_of(Atom atom)
    {
        char* name = XGetAtomName(m_display, atom);
        std::string text = name ? name : "";
        XFree(name);
        return text;
    }

    // The whole value of a property, deleted after reading; 32-bit items come as longs.
    std::string take(Window window, Atom property, Atom* type = nullptr)
    {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(m_display, window, property, 0, LONG_MAX / 4, window == m_window, AnyPropertyType, &actual,
            &format, &count, &after, &data);
        std::size_t const unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
        std::string bytes = data ? std::string(reinterpret_cast<char const*>(data), count * unit) : std::string();
        XFree(data);
        if (type)
            *type = actual;
        return bytes;
    }

    void notify(XSelectionRequestEvent const& request, Atom property)
    {
        XEvent reply {};
        reply.xselection = XSelectionEvent { SelectionNotify, 0, True, m_display, request.requestor, request.selection,
            request.target, property, request.time };
        XSendEvent(m_display, request.requestor, False, NoEventMask, &reply);
        XFlush(m_display);
    }

    // Converts one target of the clipboard into our window, waiting at most 2 s for the owner.
    std::optional<std::string> convert(Atom target)
    {
        XConvertSelection(m_display, m_clipboard, target, m_property, m_window, CurrentTime);
        XFlush(m_display);
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        XEvent event;
        while (!XCheckTypedWindowEvent(m_display, m_window, SelectionNotify, &event)) {
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            pollfd descriptor { ConnectionNumber(m_display), POLLIN, 0 };
            ::poll(&descriptor, 1, 50);
        }
        if (event.xselection.property == None)
            return std::nullopt;
        return take(m_window, m_property);
    }

    void save(XSelectionRequestEvent const& request)
    {
        ++m_save_requests;
        if (m_mode == Mode::Silent)
            return;
        if (m_mode == Mode::Refuse) {
            notify(request, None);
            return;
        }
        std::string const listed = take(request.requestor, request.property);
        std::vector<Atom> targets(listed.size() / sizeof(Atom));
        std::memcpy(targets.data(), listed.data(), targets.size() * sizeof(Atom));
        std::map<std::string, std::pair<Atom, std::string>> got;
        for (Atom target : targets) {
            if (auto data = convert(target))
                got[name_of(target)] = { target, std::move(*data) };
        }
        {
            std::lock_guard lock(m_mutex);
            for (auto const& [name, value] : got)
                m_saved[name] = value.second;
            m_served = std::move(got);
        }
        XSetSelectionOwner(m_display, m_clipboard, m_window, CurrentTime);
        notify(request, request.property);
    }

    void serve(XSelectionRequestEvent const& request)
    {
        std::lock_guard lock(m_mutex);
        if (request.target == m_targets) {
            std::vector<Atom> offered { m_targets };
            for (auto const& [name, value] : m_served)
                offered.push_back(value.first);
            XChangeProperty(m_display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                reinterpret_cast<unsigned char const*>(offered.data()), static_cast<int>(offered.size()));
            notify(request, request.property);
            return;
        }
        for (auto const& [name, value] : m_served) {
            if (value.first == request.target) {
                XChangeProperty(m_display, request.requestor, request.property, request.target, 8, PropModeReplace,
                    reinterpret_cast<unsigned char const*>(value.second.data()), static_cast<int>(value.second.size()));
                notify(request, request.property);
                return;
            }
        }
        notify(request, None);
    }

    void run(std::stop_token const& stop)
    {
        while (!stop.stop_requested()) {
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type != SelectionRequest)
                    continue;
                auto const& request = event.xselectionrequest;
                if (request.selection == m_manager && request.target == m_save_targets)
                    save(request);
                else if (request.selection == m_clipboard)
                    serve(request);
                else
                    notify(request, None);
            }
            pollfd descriptor { ConnectionNumber(m_display), POLLIN, 0 };
            ::poll(&descriptor, 1, 50);
        }
    }

    Mode m_mode;
    Display* m_display;
    Window m_window = 0;
    Atom m_clipboard = 0, m_manager = 0, m_save_targets = 0, m_targets = 0, m_property = 0;
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_saved;
    std::map<std::string, std::pair<Atom, std::string>> m_served;
    std::atomic<int> m_save_requests { 0 };
    std::jthread m_thread; // Last: it stops before the members it uses go.
};

} // namespace larkspire::test
