// The clipboard functions of scripts on the fake clipboard and the fake input: reads and waits for a copy in
// active time, the copy attempts, setting and pasting with the saved original, a clipboard held by another
// program, and the history hint.
#include "rpa/desktop/clipboard.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/log_fixture.h"
#include "rpa/desktop/clipboard_api.h"
#include "rpa/engine/context.h"
#include "support/fake_clipboard.h"
#include "support/fake_execution_ui.h"
#include "support/fake_input.h"

namespace larkspire::rpa::clipboard {
namespace {

using namespace std::chrono_literals;
using Write = test::FakeClipboard::Write;

api::HostError internal(std::string text)
{
    return { api::HostErrorKind::InternalError, std::move(text) };
}

constexpr auto no_text_error = "Geen tekst gevonden op het klembord";

class ClipboardTest : public logs::test::LogTest {
protected:
    ClipboardTest()
    {
        RpaContext::Parts parts;
        parts.execution_id = "e1";
        parts.time = &m_clock;
        parts.desktop_input = input;
        parts.ui = std::make_shared<test::FakeExecutionUi>();
        context = std::make_shared<RpaContext>(std::move(parts));
        seams.uncover_target = [this](RpaContext&) -> api::HostResult<> {
            ++uncovers;
            return {};
        };
        seams.foreground_title = [] { return std::string("Editor \"a\""); };
        // Each poll of the change count moves active time on, so that waits end without waiting as long.
        fake->on_poll = [this] {
            m_clock.advance(step);
            if (copy_at && context->clock().elapsed() >= *copy_at) {
                fake->copy(copied);
                copy_at.reset();
            }
        };
    }

    api::CallResult call(std::string_view name, std::string_view arguments = "[]")
    {
        auto const parsed = json::parse(arguments);
        EXPECT_TRUE(parsed) << arguments;
        std::vector<Json> args = parsed ? parsed->get<std::vector<Json>>() : std::vector<Json> {};
        ClipboardOperations group(fake, seams);
        auto answer = group.call_api(*context, api::HostCall { .name = name, .args = args });
        EXPECT_TRUE(answer) << name << " is the group's";
        return answer ? std::move(*answer) : api::CallResult(std::nullopt);
    }
    bool logged(std::string_view message) const
    {
        auto const all = messages();
        return std::ranges::find(all, message) != all.end();
    }
    double active_seconds() const { return std::chrono::duration<double>(context->clock().elapsed()).count(); }
    // Presses of the C and V keys.
    int presses(char key) const
    {
        auto const wanted = fmt::format("key down 0x{:02X}", static_cast<int>(key));
        return static_cast<int>(std::ranges::count(input->whats(), wanted));
    }
    std::optional<std::optional<std::string>> saved() const { return context->clipboard().lock()->saved; }

    std::shared_ptr<test::FakeClipboard> fake = std::make_shared<test::FakeClipboard>();
    std::shared_ptr<test::FakeInput> input = std::make_shared<test::FakeInput>();
    std::shared_ptr<RpaContext> context;
    ClipboardSeams seams;
    int uncovers = 0;
    std::chrono::nanoseconds step = 50ms;
    std::optional<std::chrono::nanoseconds> copy_at; // When another program copies `copied`.
    std::optional<std::string> copied;
};

TEST_F(ClipboardTest, GetWithoutAnExpectedCopyReadsAtOnce)
{
    fake->content = "abc";
    EXPECT_EQ(call("clipboardGet"), Json("abc"));
    EXPECT_TRUE(logged("Clipboard get: \"abc\""));
    fake->content.reset();
    EXPECT_EQ(call("clipboardGet").error(), internal(no_text_error));
    EXPECT_EQ(call("clipboardGet", R"([{"allowMissing": true}])"), std::nullopt);
    EXPECT_EQ(call("clipboardGet", R"([[true, null]])"), std::nullopt) << "options as a list";
    EXPECT_EQ(active_seconds(), 0.0) << "no wait";
    auto const refused = call("clipboardGet", R"([{"wait": 1}])");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, api::HostErrorKind::TypeError);
    EXPECT_TRUE(refused.error().message().starts_with("clipboardGet: argument 1: unknown field `wait`"))
        << refused.error().message();
    EXPECT_EQ(saved(), std::nullopt) << "reading is no change";
}

TEST_F(ClipboardTest, AnExpectedCopyIsAwaitedInActiveTime)
{
    fake->content = "before";
    EXPECT_EQ(call("clipboardExpectCopy"), std::nullopt);
    EXPECT_EQ(fake->content, std::nullopt) << "emptied";
    EXPECT_EQ(saved(), std::optional<std::string>("before"));
    double const start = active_seconds();
    copy_at = context->clock().elapsed() + 1s;
    copied = "new";
    EXPECT_EQ(call("clipboardGet"), Json("new"));
    EXPECT_NEAR(active_seconds() - start, 1.0, 0.01);
    EXPECT_TRUE(logged("Copied text arrived after 1.00 seconds"));
    EXPECT_EQ(call("clipboardGet"), Json("new")) << "the expectation is used up";
    EXPECT_EQ(saved(), std::optional<std::string>("before")) << "saved once";
}

TEST_F(ClipboardTest, AWaitWithoutACopyEndsAtItsTimeOutWithWhatItSaw)
{
    struct Case {
        char const* options;
        std::optional<std::optional<std::string>> copy; // What another program copies, if it does.
        double timeout;
        std::optional<api::HostError> error; // Else null.
        char const* message;
    };
    Case const cases[] = {
        { "[]", std::nullopt, 2.0, internal(no_text_error),
            "The clipboard did not change within 2 seconds: the application copied nothing" },
        { R"([{"allowMissing": true}])", std::nullopt, 0.5, std::nullopt,
            "The clipboard did not change within 0.5 seconds: the application copied nothing" },
        { R"([{"timeout": 0.25, "allowMissing": true}])", std::optional<std::string>(""), 0.25, std::nullopt,
            "The clipboard changed within 0.25 seconds but holds no text (Some(\"\")): the application copied an "
            "empty selection" },
        { R"([{"timeout": 0.25}])", std::optional<std::string>(), 0.25, internal(no_text_error),
            "The clipboard changed within 0.25 seconds but holds no text (None): the application copied an empty "
            "selection" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(call("clipboardExpectCopy"), std::nullopt);
        if (c.copy) {
            copy_at = context->clock().elapsed() + 100ms;
            copied = *c.copy;
        }
        double const start = active_seconds();
        auto const got = call("clipboardGet", c.options);
        double const waited = active_seconds() - start;
        EXPECT_GE(waited, c.timeout - 1e-9);
        EXPECT_LT(waited, c.timeout + 0.15);
        if (c.error)
            EXPECT_EQ(got.error(), *c.error);
        else
            EXPECT_EQ(got, std::nullopt);
        EXPECT_TRUE(logged(c.message));
    }
}

TEST_F(ClipboardTest, WithoutAChangeCountAnExpectedCopyIsReadAfterARest)
{
    fake->counts_changes = false;
    EXPECT_EQ(call("clipboardExpectCopy"), std::nullopt);
    fake->content = "copied";
    auto const before = std::chrono::steady_clock::now();
    EXPECT_EQ(call("clipboardGet"), Json("copied"));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
}

TEST_F(ClipboardTest, CopyPressesTheShortcutAtLeastTwiceUntilItsTimeOut)
{
    struct Case {
        char const* options;
        int min_presses;
        int max_presses;
        bool allow_missing;
    };
    for (auto const& c :
        { Case { R"([{"timeout": 0}])", 2, 2, false }, Case { R"([{"allowMissing": true}])", 2, 3, true } }) {
        SCOPED_TRACE(c.options);
        input->clear();
        uncovers = 0;
        double const start = active_seconds();
        auto const got = call("clipboardCopy", c.options);
        if (c.allow_missing) {
            EXPECT_EQ(got, std::nullopt);
            EXPECT_GE(active_seconds() - start, 0.5);
        } else {
            EXPECT_EQ(got.error(), internal(no_text_error));
        }
        EXPECT_GE(presses('C'), c.min_presses);
        EXPECT_LE(presses('C'), c.max_presses);
        EXPECT_EQ(uncovers, presses('C')) << "uncovered before each attempt";
        EXPECT_TRUE(logged("Nothing copied after 1 attempt(s) and 0.25 seconds, pressing the copy shortcut again "
                           "(active window: \"Editor \\\"a\\\"\")"))
            << "0.05 s of it in the emptying's count";
    }

    // The application copies when the shortcut is pressed.
    input->clear();
    input->on_sleep = [this](auto) {
        if (presses('C') == 1 && fake->content != "selected")
            fake->copy("selected");
    };
    EXPECT_EQ(call("clipboardCopy"), Json("selected"));
    EXPECT_EQ(presses('C'), 1);
}

TEST_F(ClipboardTest, TheOriginalIsSavedAtTheFirstChangeOnly)
{
    fake->content = "before";
    EXPECT_EQ(call("clipboardSet", R"(["one"])"), std::nullopt);
    EXPECT_EQ(call("clipboardSet", R"([{"b": [1, 2]}])"), std::nullopt);
    EXPECT_EQ(saved(), std::optional<std::string>("before"));
    EXPECT_EQ(fake->writes, (std::vector<Write> { { "one", true }, { R"({"b":[1,2]})", true } }));
    EXPECT_TRUE(logged("Clipboard set: \"one\""));

    // Null empties the clipboard, without the history hint.
    EXPECT_EQ(call("clipboardSet", "[null]"), std::nullopt);
    EXPECT_EQ(fake->content, std::nullopt);
    EXPECT_EQ(fake->writes.back(), (Write { "", false }));

    RpaContext::Parts parts;
    parts.execution_id = "e2";
    auto fresh = std::make_shared<RpaContext>(std::move(parts));
    fake->content.reset();
    save_original(*fake, *fresh);
    auto const fresh_saved = fresh->clipboard().lock()->saved;
    ASSERT_TRUE(fresh_saved);
    EXPECT_EQ(*fresh_saved, std::nullopt) << "saved as no text, so that the restore empties the clipboard";
}

TEST_F(ClipboardTest, SetOverridesAnExpectedCopy)
{
    EXPECT_EQ(call("clipboardExpectCopy"), std::nullopt);
    double const start = active_seconds();
    EXPECT_EQ(call("clipboardSet", R"(["mine"])"), std::nullopt);
    EXPECT_EQ(call("clipboardGet"), Json("mine"));
    EXPECT_EQ(active_seconds(), start) << "no copy awaited";
}

TEST_F(ClipboardTest, PasteSetsTheTextAndPressesCtrlV)
{
    EXPECT_EQ(call("clipboardPaste", "[null]"), std::nullopt);
    EXPECT_TRUE(logged("Clipboard paste: None"));
    EXPECT_TRUE(fake->writes.empty());
    EXPECT_TRUE(input->whats().empty());
    EXPECT_EQ(uncovers, 0);

    EXPECT_EQ(call("clipboardPaste", "[12]"), std::nullopt);
    EXPECT_EQ(fake->content, "12");
    EXPECT_EQ(presses('V'), 1);
    EXPECT_EQ(uncovers, 1);
    EXPECT_TRUE(logged("Clipboard paste: \"12\""));

    // A stop while the paste rests comes after the keys.
    input->on_sleep = [this](auto) { context->stop(StopReason::User); };
    auto const stopped = call("clipboardPaste", R"(["x"])");
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, api::HostErrorKind::ExecutionStopped);
    EXPECT_EQ(presses('V'), 2);
    EXPECT_EQ(fake->content, "x");
}

TEST_F(ClipboardTest, PasteWithRestorePutsThePreviousTextBack)
{
    input::Pacing const pacing(*input);
    auto const rest = [](std::chrono::nanoseconds) -> StopResult { return {}; };
    for (std::optional<std::string> const& before :
        { std::optional<std::string>("old"), std::optional<std::string>() }) {
        SCOPED_TRACE(before.value_or("(no text)"));
        fake->content = before;
        fake->writes.clear();
        EXPECT_TRUE(paste_with_restore(*fake, pacing, "pasted", rest));
        EXPECT_EQ(fake->writes.front(), (Write { "pasted", true }));
        EXPECT_EQ(fake->content, before);
    }
    fake->content = "old";
    auto const stopped = paste_with_restore(
        *fake, pacing, "pasted", [](std::chrono::nanoseconds) -> StopResult { return execution_stopped; });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, api::HostErrorKind::ExecutionStopped);
    EXPECT_EQ(fake->content, "old") << "restored all the same";
}

TEST_F(ClipboardTest, AClipboardHeldByAnotherProgramFailsAfterFiftyTries)
{
    fake->held_by_other = true;
    auto const before = std::chrono::steady_clock::now();
    auto const set = call("clipboardSet", R"(["x"])");
    auto const took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(
        set.error(), internal("The clipboard can't be opened: Failed to take the clipboard: another program holds it"));
    EXPECT_EQ(fake->set_attempts, 50);
    EXPECT_GE(took, 490ms);
}

TEST_F(ClipboardTest, HintAndReadFailuresAreThrottledWarnings)
{
    fake->hint_error = "no atom";
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(set_text(*fake, "x", true));
    EXPECT_EQ(fake->content, "x") << "the text stays";
    fake->unreadable = true;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(call("clipboardGet").error(), internal(no_text_error));
    auto const starting = [all = messages()](std::string_view text) {
        return std::ranges::count_if(all, [&](std::string const& line) { return line.starts_with(text); });
    };
    EXPECT_EQ(starting("The clipboard text could not be kept out of the clipboard history: no atom"), 3);
    EXPECT_EQ(starting("The clipboard reports text, but its data could not be read: its owner gave no data. "
                       "Clipboard owner: editor (pid 42, integrity n/a)"),
        3);
}

} // namespace
} // namespace larkspire::rpa::clipboard
