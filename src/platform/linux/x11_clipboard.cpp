#include "platform/linux/x11_clipboard.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xfixes.h>

#include "base/thread.h"
#include "platform/linux/x11_errors.h"

namespace larkspire::platform::linux {

namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::size_t incr_threshold = 256 * 1024;
constexpr std::size_t max_read_bytes = 64 * 1024 * 1024;
constexpr auto answer_limit = 2s;       // For each answer of another client.
constexpr auto owner_answer_limit = 2s; // For our own owner thread to carry out a write.
constexpr auto stale_transfer = 10s;    // An INCR transfer whose requestor stopped taking chunks.
constexpr char history_hint_target[] = "x-kde-passwordManagerHint";

struct CloseDisplay {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;

// The atoms both connections use.
struct Atoms {
    Atom clipboard = 0;
    Atom targets = 0;
    Atom timestamp = 0;
    Atom utf8_string = 0;
    Atom text = 0;
    Atom text_plain_utf8 = 0;
    Atom incr = 0;
    Atom history_hint = 0;
    Atom transfer = 0; // The property our reads arrive in, and the list of targets that a hand-over saves.
    Atom clipboard_manager = 0;
    Atom save_targets = 0;

    explicit Atoms(Display* display)
    {
        auto atom = [display](char const* name) { return XInternAtom(display, name, False); };
        clipboard = atom("CLIPBOARD");
        targets = atom("TARGETS");
        timestamp = atom("TIMESTAMP");
        utf8_string = atom("UTF8_STRING");
        text = atom("TEXT");
        text_plain_utf8 = atom("text/plain;charset=utf-8");
        incr = atom("INCR");
        history_hint = atom(history_hint_target);
        transfer = atom("LARKSPIRE_CLIPBOARD");
        clipboard_manager = atom("CLIPBOARD_MANAGER");
        save_targets = atom("SAVE_TARGETS");
    }
};

std::string latin1_to_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char const c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// STRING is Latin-1: a character beyond it becomes "?".
std::string utf8_to_latin1(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        auto const c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        length = std::min(length, text.size() - i);
        if (length == 1)
            out += static_cast<char>(c);
        else if (length == 2 && c <= 0xC3)
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
        else
            out += '?';
        i += length;
    }
    return out;
}

// Waits for an event that `match` takes, until `deadline`, without blocking past it.
template <typename Match> std::optional<XEvent> wait_event(Display* display, SteadyTime deadline, Match&& match)
{
    for (;;) {
        XEvent event;
        auto predicate = [](Display*, XEvent* candidate, XPointer argument) -> Bool {
            return (*reinterpret_cast<std::remove_reference_t<Match>*>(argument))(*candidate) ? True : False;
        };
        if (XCheckIfEvent(display, &event, predicate, reinterpret_cast<XPointer>(&match)))
            return event;
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            return std::nullopt;
        pollfd descriptor { .fd = ConnectionNumber(display), .events = POLLIN, .revents = 0 };
        if (::poll(&descriptor, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return std::nullopt;
    }
}

// The file name of the process's program; empty when it can't be read.
std::string program_of(std::uint32_t pid)
{
    if (pid == 0)
        return {};
    std::error_code error;
    auto const path = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error);
    return error ? std::string() : path.filename().string();
}

} // namespace

// The selection's owner: all its X calls on the thread "clipboard".
struct X11Clipboard::Owner {
    struct Transfer {
        Window requestor = 0;
        Atom property = 0;
        Atom type = 0;
        std::string data;
        std::size_t offset = 0;
        SteadyTime last_step;
    };

    DisplayPtr display;
    X11ErrorRecord errors;
    std::optional<Atoms> atoms;
    Window window = 0;
    int xfixes_event_base = -1;
    int wake[2] { -1, -1 };
    std::size_t chunk = incr_threshold;

    std::mutex mutex; // Guards `commands`.
    std::deque<std::function<void()>> commands;
    std::atomic<std::uint32_t> changes { 0 };

    // Owner thread only.
    bool owned = false;
    std::string text;
    bool exclude = false;
    Time owned_since = CurrentTime;
    std::vector<Transfer> transfers;
    std::shared_ptr<std::promise<Result<bool>>> hand_over_done; // While the clipboard manager saves our text.

    NamedThread thread; // Last, so that it ends before the members it uses.

    ~Owner()
    {
        thread = NamedThread();
        if (display) {
            unwatch_errors(display.get());
            if (window != 0)
                XDestroyWindow(display.get(), window);
        }
        for (int fd : wake) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    Display* d() const { return display.get(); }

    void post(std::function<void()> command)
    {
        {
            std::lock_guard lock(mutex);
            commands.push_back(std::move(command));
        }
        char const byte = 1;
        [[maybe_unused]] auto const written = ::write(wake[1], &byte, 1);
    }

    void run(std::stop_token const& stop)
    {
        while (!stop.stop_requested()) {
            std::deque<std::function<void()>> due;
            {
                std::lock_guard lock(mutex);
                due.swap(commands);
            }
            for (auto& command : due)
                command();
            handle_pending();
            drop_stale_transfers();
            pollfd descriptors[2] { { .fd = ConnectionNumber(d()), .events = POLLIN, .revents = 0 },
                { .fd = wake[0], .events = POLLIN, .revents = 0 } };
            if (XPending(d()) > 0)
                continue;
            ::poll(descriptors, 2, transfers.empty() ? 1000 : 200);
            if (descriptors[1].revents & POLLIN) {
                char buffer[64];
                while (::read(wake[0], buffer, sizeof buffer) > 0) { }
            }
        }
    }

    void handle_pending()
    {
        while (XPending(d()) > 0) {
            XEvent event;
            XNextEvent(d(), &event);
            handle(event);
        }
    }

    void handle(XEvent const& event)
    {
        if (xfixes_event_base >= 0 && event.type == xfixes_event_base + XFixesSelectionNotify) {
            auto const& notify = reinterpret_cast<XFixesSelectionNotifyEvent const&>(event);
            if (notify.selection == atoms->clipboard) {
                std::uint32_t next = changes.load() + 1;
                changes.store(next == 0 ? 1 : next);
                if (notify.owner == window)
                    owned_since = notify.selection_timestamp;
            }
            return;
        }
        switch (event.type) {
        case SelectionRequest:
            answer(event.xselectionrequest);
            break;
        case SelectionNotify:
            if (event.xselection.selection == atoms->clipboard_manager && hand_over_done) {
                // The manager names the property on success and None when it saved nothing.
                if (event.xselection.property != None)
                    hand_over_done->set_value(true);
                else
                    hand_over_done->set_value(failure("hand the clipboard to the clipboard manager", "it refused"));
                hand_over_done.reset();
            }
            break;
        case SelectionClear:
            if (event.xselectionclear.selection == atoms->clipboard) {
                owned = false;
                text.clear();
            }
            break;
        case PropertyNotify:
            if (event.xproperty.state == PropertyDelete)
                next_chunk(event.xproperty.window, event.xproperty.atom);
            break;
        default:
            break;
        }
    }

    Result<ClipboardWrite> take(std::string_view new_text, bool new_exclude)
    {
        text = std::string(new_text);
        exclude = new_exclude && !text.empty();
        XSetSelectionOwner(d(), atoms->clipboard, window, CurrentTime);
        owned = XGetSelectionOwner(d(), atoms->clipboard) == window;
        // The XFixes event of our own change is queued by now: count it before the caller reads the count.
        handle_pending();
        if (!owned) {
            text.clear();
            return failure("take the clipboard", "another program holds it");
        }
        ClipboardWrite write;
        if (exclude && atoms->history_hint == 0)
            write.history_hint_error = fmt::format("the atom {} could not be made", history_hint_target);
        return write;
    }

    // Asks the clipboard manager to save our text; it then converts each target listed, which this thread answers
    // as any request, and tells the outcome with a SelectionNotify.
    void hand_over(std::shared_ptr<std::promise<Result<bool>>> done)
    {
        if (!owned || text.empty() || XGetSelectionOwner(d(), atoms->clipboard_manager) == None) {
            done->set_value(false);
            return;
        }
        auto const& a = *atoms;
        std::vector<Atom> saved { a.utf8_string, a.text_plain_utf8, XA_STRING };
        // The hint goes with the text, so that the manager keeps it out of its history too.
        if (exclude && a.history_hint != 0)
            saved.push_back(a.history_hint);
        XChangeProperty(d(), window, a.transfer, XA_ATOM, 32, PropModeReplace,
            reinterpret_cast<unsigned char const*>(saved.data()), static_cast<int>(saved.size()));
        XConvertSelection(d(), a.clipboard_manager, a.save_targets, a.transfer, window, CurrentTime);
        XFlush(d());
        if (hand_over_done)
            hand_over_done->set_value(
                failure("hand the clipboard to the clipboard manager", "another hand-over began"));
        hand_over_done = std::move(done);
    }

    // Tells the requestor that its answer is in `property`; None refuses the request.
    void notify(XSelectionRequestEvent const& request, Atom property)
    {
        XEvent reply {};
        reply.xselection = XSelectionEvent { .type = SelectionNotify,
            .serial = 0,
            .send_event = True,
            .display = d(),
            .requestor = request.requestor,
            .selection = request.selection,
            .target = request.target,
            .property = property,
            .time = request.time };
        XSendEvent(d(), request.requestor, False, NoEventMask, &reply);
        XFlush(d());
    }

    void answer(XSelectionRequestEvent const& request)
    {
        if (!owned || request.selection != atoms->clipboard || request.owner != window) {
            notify(request, None);
            return;
        }
        Atom const property = request.property == None ? request.target : request.property;
        Atom const target = request.target;
        auto const& a = *atoms;
        if (target == a.targets) {
            std::vector<Atom> offered { a.targets, a.timestamp };
            if (!text.empty()) {
                offered.insert(offered.end(), { a.utf8_string, a.text_plain_utf8, a.text, XA_STRING });
                if (exclude && a.history_hint != 0)
                    offered.push_back(a.history_hint);
            }
            XChangeProperty(d(), request.requestor, property, XA_ATOM, 32, PropModeReplace,
                reinterpret_cast<unsigned char const*>(offered.data()), static_cast<int>(offered.size()));
        } else if (target == a.timestamp) {
            long const time = static_cast<long>(owned_since);
            XChangeProperty(d(), request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                reinterpret_cast<unsigned char const*>(&time), 1);
        } else if (!text.empty() && (target == a.utf8_string || target == a.text || target == a.text_plain_utf8)) {
            send_data(request.requestor, property, target == a.text_plain_utf8 ? target : a.utf8_string, text);
        } else if (!text.empty() && target == XA_STRING) {
            send_data(request.requestor, property, XA_STRING, utf8_to_latin1(text));
        } else if (!text.empty() && exclude && target == a.history_hint && a.history_hint != 0) {
            send_data(request.requestor, property, a.utf8_string, "secret");
        } else {
            notify(request, None);
            return;
        }
        notify(request, property);
    }

    void send_data(Window requestor, Atom property, Atom type, std::string data)
    {
        if (data.size() <= chunk) {
            XChangeProperty(d(), requestor, property, type, 8, PropModeReplace,
                reinterpret_cast<unsigned char const*>(data.data()), static_cast<int>(data.size()));
            return;
        }
        // The requestor deletes the INCR property to ask for the first chunk, and each chunk to ask for the next.
        XSelectInput(d(), requestor, PropertyChangeMask);
        long const size = static_cast<long>(data.size());
        XChangeProperty(d(), requestor, property, atoms->incr, 32, PropModeReplace,
            reinterpret_cast<unsigned char const*>(&size), 1);
        std::erase_if(transfers, [&](Transfer const& t) { return t.requestor == requestor && t.property == property; });
        transfers.push_back(
            Transfer { requestor, property, type, std::move(data), 0, std::chrono::steady_clock::now() });
    }

    void next_chunk(Window requestor, Atom property)
    {
        auto found = std::ranges::find_if(
            transfers, [&](Transfer const& t) { return t.requestor == requestor && t.property == property; });
        if (found == transfers.end())
            return;
        std::size_t const length = std::min(chunk, found->data.size() - found->offset);
        XChangeProperty(d(), requestor, property, found->type, 8, PropModeReplace,
            reinterpret_cast<unsigned char const*>(found->data.data() + found->offset), static_cast<int>(length));
        found->offset += length;
        found->last_step = std::chrono::steady_clock::now();
        if (length == 0)
            finish(found);
        XFlush(d());
    }

    void finish(std::vector<Transfer>::iterator transfer)
    {
        Window const requestor = transfer->requestor;
        transfers.erase(transfer);
        if (std::ranges::none_of(transfers, [&](Transfer const& t) { return t.requestor == requestor; }))
            XSelectInput(d(), requestor, NoEventMask);
    }

    void drop_stale_transfers()
    {
        auto const now = std::chrono::steady_clock::now();
        for (auto t = transfers.begin(); t != transfers.end();) {
            if (now - t->last_step > stale_transfer) {
                finish(t);
                t = transfers.begin();
            } else {
                ++t;
            }
        }
    }
};

// Reads on the caller's thread, one at a time.
struct X11Clipboard::Reader {
    DisplayPtr display;
    X11ErrorRecord errors;
    std::optional<Atoms> atoms;
    Window window = 0;
    bool has_xres = false;
    std::mutex mutex;

    ~Reader()
    {
        if (display) {
            unwatch_errors(display.get());
            if (window != 0)
                XDestroyWindow(display.get(), window);
        }
    }

    Display* d() const { return display.get(); }

    enum class Outcome { Data, Refused, TimedOut, TooLarge };
    struct Converted {
        Outcome outcome = Outcome::Refused;
        Atom type = None;
        std::string data;
    };
    static Converted only(Outcome outcome) { return Converted { outcome, None, {} }; }

    // The property's whole value, deleted after reading.
    std::optional<std::pair<Atom, std::string>> take_property()
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d(), window, atoms->transfer, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                &count, &after, &data)
            != Success)
            return std::nullopt;
        std::string bytes;
        if (data != nullptr) {
            // 32-bit items come as longs on the client side.
            std::size_t const unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
            bytes.assign(reinterpret_cast<char const*>(data), count * unit);
            XFree(data);
        }
        return std::pair { type, std::move(bytes) };
    }

    Converted convert(Atom target)
    {
        XDeleteProperty(d(), window, atoms->transfer);
        XConvertSelection(d(), atoms->clipboard, target, atoms->transfer, window, CurrentTime);
        XFlush(d());
        auto const notify = wait_event(d(), std::chrono::steady_clock::now() + answer_limit, [&](XEvent const& e) {
            return e.type == SelectionNotify && e.xselection.requestor == window
                && e.xselection.selection == atoms->clipboard;
        });
        if (!notify)
            return only(Outcome::TimedOut);
        if (notify->xselection.property == None)
            return only(Outcome::Refused);
        // Property events from before the answer are of no use.
        XEvent stale;
        while (XCheckTypedWindowEvent(d(), window, PropertyNotify, &stale)) { }
        auto first = take_property();
        if (!first)
            return only(Outcome::Refused);
        if (first->first != atoms->incr)
            return Converted { Outcome::Data, first->first, std::move(first->second) };
        // INCR: each chunk arrives as a new value after we deleted the last; an empty one ends the text.
        Converted result = only(Outcome::Data);
        for (;;) {
            auto const chunk = wait_event(d(), std::chrono::steady_clock::now() + answer_limit, [&](XEvent const& e) {
                return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == atoms->transfer
                    && e.xproperty.state == PropertyNewValue;
            });
            if (!chunk)
                return only(Outcome::TimedOut);
            auto part = take_property();
            if (!part)
                return only(Outcome::Refused);
            result.type = part->first;
            if (part->second.empty())
                return result;
            if (result.data.size() + part->second.size() > max_read_bytes)
                return only(Outcome::TooLarge);
            result.data += part->second;
        }
    }

    std::uint32_t pid_of(Window owner)
    {
        if (!has_xres)
            return 0;
        std::uint32_t found = 0;
        XResClientIdSpec spec { .client = static_cast<XID>(owner), .mask = XRES_CLIENT_ID_PID_MASK };
        long count = 0;
        XResClientIdValue* values = nullptr;
        if (XResQueryClientIds(d(), 1, &spec, &count, &values) == Success) {
            for (long i = 0; i < count; ++i) {
                if (pid_t const value = XResGetClientPid(&values[i]); value > 0)
                    found = static_cast<std::uint32_t>(value);
            }
            XResClientIdsDestroy(count, values);
        }
        return found;
    }

    ClipboardContent read()
    {
        Window const owner = XGetSelectionOwner(d(), atoms->clipboard);
        if (owner == None)
            return {};
        auto const& a = *atoms;
        auto unreadable = [&](std::string reason) {
            std::uint32_t const pid = pid_of(owner);
            return ClipboardContent { std::nullopt, std::move(reason), pid, program_of(pid) };
        };
        auto const limit_text = fmt::format("its owner did not answer within {} seconds", answer_limit.count());
        Atom wanted = a.utf8_string;
        auto const listed = convert(a.targets);
        if (listed.outcome == Outcome::TimedOut)
            return unreadable(limit_text);
        if (listed.outcome == Outcome::Data && listed.type == XA_ATOM) {
            std::vector<Atom> offered(listed.data.size() / sizeof(Atom));
            std::copy_n(listed.data.data(), offered.size() * sizeof(Atom), reinterpret_cast<char*>(offered.data()));
            auto const has = [&](Atom atom) { return std::ranges::find(offered, atom) != offered.end(); };
            if (has(a.utf8_string))
                wanted = a.utf8_string;
            else if (has(a.text_plain_utf8))
                wanted = a.text_plain_utf8;
            else if (has(XA_STRING))
                wanted = XA_STRING;
            else if (has(a.text))
                wanted = a.text;
            else
                return {};
        }
        // Without a list of targets the owner is asked for UTF-8 text straight away.
        auto const converted = convert(wanted);
        switch (converted.outcome) {
        case Outcome::TimedOut:
            return unreadable(limit_text);
        case Outcome::TooLarge:
            return unreadable(fmt::format("its text is larger than {} MiB", max_read_bytes / (1024 * 1024)));
        case Outcome::Refused:
            if (listed.outcome != Outcome::Data)
                return {};
            return unreadable("its owner gave no data");
        case Outcome::Data:
            break;
        }
        if (converted.type == XA_STRING)
            return ClipboardContent { latin1_to_utf8(converted.data), {}, 0, {} };
        if (converted.type == a.utf8_string || converted.type == a.text_plain_utf8)
            return ClipboardContent { converted.data, {}, 0, {} };
        return unreadable("its owner gave the text in an unknown encoding");
    }
};

Result<std::unique_ptr<X11Clipboard>> X11Clipboard::open()
{
    auto reader = std::make_unique<Reader>();
    reader->display.reset(XOpenDisplay(nullptr));
    if (!reader->display)
        return failure("open the display for the clipboard", "no X display could be opened (is DISPLAY set?)");
    watch_errors(reader->d(), &reader->errors);
    reader->atoms.emplace(reader->d());
    reader->window = XCreateSimpleWindow(reader->d(), DefaultRootWindow(reader->d()), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(reader->d(), reader->window, PropertyChangeMask);
    int event_base = 0, error_base = 0;
    reader->has_xres = XResQueryExtension(reader->d(), &event_base, &error_base) != 0;

    auto owner = std::make_shared<Owner>();
    owner->display.reset(XOpenDisplay(nullptr));
    if (!owner->display)
        return failure("open the display for the clipboard", "no X display could be opened (is DISPLAY set?)");
    watch_errors(owner->d(), &owner->errors);
    owner->atoms.emplace(owner->d());
    owner->window = XCreateSimpleWindow(owner->d(), DefaultRootWindow(owner->d()), 0, 0, 1, 1, 0, 0, 0);
    if (XFixesQueryExtension(owner->d(), &event_base, &error_base)) {
        owner->xfixes_event_base = event_base;
        XFixesSelectSelectionInput(owner->d(), owner->window, owner->atoms->clipboard,
            XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask
                | XFixesSelectionClientCloseNotifyMask);
        owner->changes.store(1);
    }
    long const max_request
        = XExtendedMaxRequestSize(owner->d()) > 0 ? XExtendedMaxRequestSize(owner->d()) : XMaxRequestSize(owner->d());
    owner->chunk = std::min<std::size_t>(incr_threshold, static_cast<std::size_t>(max_request) * 4 - 1024);
    XSync(owner->d(), False);
    if (::pipe2(owner->wake, O_NONBLOCK | O_CLOEXEC) != 0)
        return errno_failure("make the clipboard thread's wake-up pipe");
    auto* raw = owner.get();
    auto thread = NamedThread::start("clipboard", [raw](std::stop_token stop) {
        std::stop_callback wake_up(stop, [raw] {
            char const byte = 1;
            [[maybe_unused]] auto const written = ::write(raw->wake[1], &byte, 1);
        });
        raw->run(stop);
    });
    if (!thread)
        return std::unexpected(thread.error());
    owner->thread = std::move(*thread);
    return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(reader), std::move(owner)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Reader> reader, std::shared_ptr<Owner> owner)
    : m_reader(std::move(reader))
    , m_owner(std::move(owner))
{
}

X11Clipboard::~X11Clipboard() = default;

Result<ClipboardWrite> X11Clipboard::set_text(std::string_view text, bool exclude_from_history)
{
    auto promise = std::make_shared<std::promise<Result<ClipboardWrite>>>();
    auto answer = promise->get_future();
    m_owner->post([owner = m_owner.get(), promise, text = std::string(text), exclude_from_history] {
        promise->set_value(owner->take(text, exclude_from_history));
    });
    if (answer.wait_for(owner_answer_limit) != std::future_status::ready)
        return failure("take the clipboard", "its owner thread did not answer");
    return answer.get();
}

Result<ClipboardContent> X11Clipboard::read_text()
{
    std::lock_guard lock(m_reader->mutex);
    return m_reader->read();
}

std::uint32_t X11Clipboard::change_count()
{
    return m_owner->changes.load();
}

Result<bool> X11Clipboard::keep_after_exit(std::chrono::milliseconds limit)
{
    auto done = std::make_shared<std::promise<Result<bool>>>();
    auto answer = done->get_future();
    m_owner->post([owner = m_owner.get(), done] { owner->hand_over(done); });
    if (answer.wait_for(limit) != std::future_status::ready)
        return failure("hand the clipboard to the clipboard manager",
            fmt::format("it did not finish within {} ms", limit.count()));
    return answer.get();
}

} // namespace larkspire::platform::linux
