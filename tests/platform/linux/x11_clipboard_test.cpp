// The clipboard on a private Xvfb, with xclip as the other program that copies and pastes.
#include "platform/linux/x11_clipboard.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/private_x_server.h"
#include "support/spawned_process.h"
#include "support/temp_folder.h"
#include "support/xclip.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

namespace larkspire::platform::linux {
namespace {

using namespace std::chrono_literals;
using test::SpawnedProcess;

// A stand-in clipboard manager on a connection and thread of its own. It owns CLIPBOARD_MANAGER; asked to save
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
        auto const deadline = std::chrono::steady_clock::now() + 2s;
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

class X11ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto display = test::PrivateDisplay::start();
        ASSERT_TRUE(display) << display.error().message;
        m_display = std::move(*display);
        auto clipboard = X11Clipboard::open();
        ASSERT_TRUE(clipboard) << clipboard.error().message;
        m_clipboard = std::move(*clipboard);
    }

    std::unique_ptr<test::SpawnedProcess> xclip_copy(std::string const& text) { return xclip.copy(text); }
    std::optional<std::string> xclip_paste(std::string const& target = "UTF8_STRING") { return xclip.paste(target); }

    std::optional<std::string> read()
    {
        auto content = m_clipboard->read_text();
        EXPECT_TRUE(content) << content.error().message;
        return content ? content->text : std::nullopt;
    }

    test::Xclip xclip;
    std::unique_ptr<test::PrivateDisplay> m_display;
    std::unique_ptr<X11Clipboard> m_clipboard;
};

TEST_F(X11ClipboardTest, TextGoesBothWaysWithAnotherProgram)
{
    EXPECT_EQ(read(), std::nullopt) << "a fresh display has no clipboard owner";
    for (std::string const& text :
        std::vector<std::string> { "plain", "héllo ✓ 😀\nsecond line", std::string(1024 * 1024, 'x') + "end" }) {
        SCOPED_TRACE(text.substr(0, 20));
        auto const before = m_clipboard->change_count();
        auto const copier = xclip_copy(text);
        ASSERT_TRUE(test::wait_until([&] { return read() == text; }, 10s)) << "what xclip copied";
        // Another program's change is counted when its notice reaches the owner's connection, not with the read.
        EXPECT_TRUE(test::wait_until([&] { return m_clipboard->change_count() > before; }, 10s)) << "counted";

        std::string const ours = "ours: " + text;
        auto const write = m_clipboard->set_text(ours, false);
        ASSERT_TRUE(write) << write.error().message;
        EXPECT_EQ(xclip_paste(), ours) << "what xclip pastes of ours";
        EXPECT_EQ(read(), ours);
        EXPECT_EQ(copier->wait_for_exit(10s), 0) << "xclip ends when it loses the clipboard";
    }
}

TEST_F(X11ClipboardTest, OffersTheHistoryHintOnlyWhenAsked)
{
    ASSERT_TRUE(m_clipboard->set_text("kept out", true));
    auto const targets = xclip_paste("TARGETS");
    ASSERT_TRUE(targets);
    EXPECT_NE(targets->find("x-kde-passwordManagerHint"), std::string::npos) << *targets;
    EXPECT_EQ(xclip_paste("x-kde-passwordManagerHint"), "secret");
    EXPECT_EQ(xclip_paste("STRING"), "kept out");

    ASSERT_TRUE(m_clipboard->set_text("kept in", false));
    auto const plain_targets = xclip_paste("TARGETS");
    ASSERT_TRUE(plain_targets);
    EXPECT_EQ(plain_targets->find("x-kde-passwordManagerHint"), std::string::npos) << *plain_targets;
    EXPECT_EQ(xclip_paste(), "kept in");
}

TEST_F(X11ClipboardTest, AnEmptyTextEmptiesTheClipboardAndCountsAsAChange)
{
    ASSERT_TRUE(m_clipboard->set_text("something", true));
    auto const before = m_clipboard->change_count();
    ASSERT_TRUE(m_clipboard->set_text("", true));
    EXPECT_GT(m_clipboard->change_count(), before) << "counted before set_text returns";
    EXPECT_EQ(read(), std::nullopt);
    EXPECT_EQ(xclip_paste(), std::nullopt);
    auto const targets = xclip_paste("TARGETS");
    ASSERT_TRUE(targets);
    EXPECT_EQ(targets->find("x-kde-passwordManagerHint"), std::string::npos) << *targets;
}

TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswersMakesTheTextUnreadable)
{
    std::unique_ptr<Display, int (*)(Display*)> silent(XOpenDisplay(nullptr), XCloseDisplay);
    ASSERT_TRUE(silent);
    Window const window = XCreateSimpleWindow(silent.get(), DefaultRootWindow(silent.get()), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(silent.get(), XInternAtom(silent.get(), "CLIPBOARD", False), window, CurrentTime);
    XSync(silent.get(), False);

    auto content = m_clipboard->read_text();
    ASSERT_TRUE(content) << content.error().message;
    EXPECT_EQ(content->text, std::nullopt);
    EXPECT_EQ(content->unreadable, "its owner did not answer within 2 seconds");
    EXPECT_EQ(content->owner_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(content->owner_program, "x11_clipboard_test");
}

TEST_F(X11ClipboardTest, AtExitTheClipboardManagerKeepsOurTextWithItsHistoryHint)
{
    StandInManager manager(StandInManager::Mode::Save);
    ASSERT_TRUE(m_clipboard->set_text("wachtwoord \xe2\x9c\x93", true));
    auto const kept = m_clipboard->keep_after_exit(2s);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_TRUE(*kept);
    auto const saved = manager.saved();
    EXPECT_EQ(saved.at("UTF8_STRING"), "wachtwoord \xe2\x9c\x93");
    EXPECT_EQ(saved.at("x-kde-passwordManagerHint"), "secret") << "the history hint goes with it";
    EXPECT_EQ(saved.count("TARGETS"), 0u);
    // The agent ends; the text stays on the clipboard.
    m_clipboard.reset();
    EXPECT_EQ(xclip_paste(), "wachtwoord \xe2\x9c\x93");
}

TEST_F(X11ClipboardTest, NothingIsHandedOverThatIsNotOursOrWithoutAManager)
{
    // Ours, but no manager runs.
    ASSERT_TRUE(m_clipboard->set_text("ours", false));
    auto kept = m_clipboard->keep_after_exit(2s);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_FALSE(*kept);

    StandInManager manager(StandInManager::Mode::Save);
    ASSERT_TRUE(m_clipboard->set_text("ours again", false));
    auto const saved_plain = m_clipboard->keep_after_exit(2s);
    ASSERT_TRUE(saved_plain) << saved_plain.error().message;
    EXPECT_TRUE(*saved_plain);
    EXPECT_EQ(manager.saved().count("x-kde-passwordManagerHint"), 0u) << "no hint that was not asked for";
    // Another program's text, and an empty clipboard, are not ours to hand over.
    auto const copier = xclip_copy("theirs");
    ASSERT_TRUE(test::wait_until([&] { return read() == "theirs"; }, 10s));
    kept = m_clipboard->keep_after_exit(2s);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_FALSE(*kept);
    ASSERT_TRUE(m_clipboard->set_text("", true));
    kept = m_clipboard->keep_after_exit(2s);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_FALSE(*kept);
    EXPECT_EQ(manager.save_requests(), 1);
}

TEST_F(X11ClipboardTest, AManagerThatRefusesOrNeverAnswersFailsTheHandOver)
{
    {
        StandInManager refusing(StandInManager::Mode::Refuse);
        ASSERT_TRUE(m_clipboard->set_text("text", true));
        auto const kept = m_clipboard->keep_after_exit(2s);
        ASSERT_FALSE(kept);
        EXPECT_EQ(kept.error().message, "Failed to hand the clipboard to the clipboard manager: it refused");
    }
    StandInManager silent(StandInManager::Mode::Silent);
    auto const kept = m_clipboard->keep_after_exit(300ms);
    ASSERT_FALSE(kept);
    EXPECT_EQ(
        kept.error().message, "Failed to hand the clipboard to the clipboard manager: it did not finish within 300 ms");
    EXPECT_TRUE(test::wait_until([&] { return silent.save_requests() == 1; }, 5s));
}

} // namespace
} // namespace larkspire::platform::linux
