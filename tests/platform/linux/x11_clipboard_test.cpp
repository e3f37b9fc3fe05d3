// The clipboard on a private Xvfb, with xclip as the other program that copies and pastes.
#include "platform/linux/x11_clipboard.h"

#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/private_x_server.h"
#include "support/spawned_process.h"
#include "support/temp_folder.h"
#include "support/xclip.h"

// Last: Xlib's macros.
#include "support/clipboard_manager_stand_in.h"

#include <X11/Xlib.h>
#include <unistd.h>

namespace larkspire::platform::linux {
namespace {

using namespace std::chrono_literals;
using test::SpawnedProcess;
using test::StandInManager;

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
