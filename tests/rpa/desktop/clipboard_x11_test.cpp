// The clipboard of an execution on a private Xvfb: xclip owns the clipboard before the execution, the script
// reads it and puts its own text there, xclip reads that, and after the execution xclip's text is back.
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/host_operations.h"
#include "logs/log_fixture.h"
#include "platform/linux/x11_clipboard.h"
#include "rpa/api/dispatcher.h"
#include "rpa/desktop/clipboard.h"
#include "rpa/engine/execution.h"
#include "rpa/engine/execution_companions.h"
#include "rpa/engine/prelude.h"
#include "rpa/engine/rpa_thread.h"
#include "support/execution_fakes.h"
#include "support/private_x_server.h"
#include "support/spawned_process.h"
#include "support/temp_folder.h"
#include "support/test_signing.h"
#include "support/xclip.h"

namespace larkspire::rpa {
namespace {

using namespace std::chrono_literals;

class ClipboardX11Test : public logs::test::LogTest {
protected:
    void SetUp() override
    {
        auto display = test::PrivateDisplay::start();
        ASSERT_TRUE(display) << display.error().message;
        m_display = std::move(*display);
        auto opened = platform::linux::X11Clipboard::open();
        ASSERT_TRUE(opened) << opened.error().message;
        clipboard = std::move(*opened);
    }

    std::unique_ptr<test::SpawnedProcess> xclip_copy(std::string const& text) { return xclip.copy(text); }
    std::optional<std::string> xclip_paste(std::string const& target = "UTF8_STRING") { return xclip.paste(target); }

    // The completion of one execution of `code`; `before_restore` runs when the execution puts the original
    // text back, before it does.
    Json run_execution(std::string const& code, std::function<void()> before_restore)
    {
        DesktopCompanions desktop;
        desktop.set_clipboard_text = [this, before_restore](std::string const& text, bool exclude) {
            before_restore();
            return clipboard::set_text(*clipboard, text, exclude);
        };
        ExecutionEnvironment environment;
        environment.messages = sink;
        environment.make_backend = [this](http::TraceContext const&) { return backend; };
        environment.dispatcher
            = std::make_shared<api::ExecutionDispatcher>(app::host_operation_groups(nullptr, {}, clipboard));
        environment.prelude = prelude();
        environment.keys = signer.keys();
        environment.companions = unavailable_companions({}, {}, std::move(desktop));
        environment.recording_start_wait = 0ms;
        environment.recording_stop_delay = 0ms;
        ExecutionRunner runner(std::move(environment));
        Script const script = signer.script("main.js", code);
        Json const request { { "executionId", "clipboard-run" },
            { "scripts",
                Json::array(
                    { { { "path", script.path }, { "code", script.code }, { "signature", script.signature } } }) },
            { "scriptsToRun", { "main.js" } }, { "progressWindow", { { "title", "Klembord" } } } };
        runner.run(thread, request, http::TraceContext::create());
        std::lock_guard lock(backend->m_mutex);
        return backend->messages.empty() ? Json() : backend->messages.back().second;
    }

    std::unique_ptr<test::PrivateDisplay> m_display;
    std::shared_ptr<platform::Clipboard> clipboard;
    test::TempFolder folder;
    test::Xclip xclip;
    test::Events events;
    std::shared_ptr<test::FakeBackend> backend = std::make_shared<test::FakeBackend>(events);
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    RpaThread thread { RpaThreadOptions { .services = nullptr, .app_data_folder = folder.path() } };
    test::TestSigner signer;
};

TEST_F(ClipboardX11Test, AnotherProgramsTextComesBackAfterTheExecution)
{
    auto const copier = xclip_copy("from xclip");
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto content = clipboard->read_text();
            return content && content->text == "from xclip";
        },
        10s));

    std::optional<std::string> seen_by_xclip;
    Json const completion
        = run_execution("output('before', clipboard.get()); clipboard.set('first'); clipboard.set('from the script');",
            [&] { seen_by_xclip = xclip_paste(); });
    ASSERT_TRUE(completion.is_object());
    EXPECT_TRUE(completion.value("error", Json()).is_null()) << json::dump(completion);
    EXPECT_EQ(completion["outputs"]["before"], "from xclip");
    EXPECT_EQ(seen_by_xclip, "from the script");
    EXPECT_EQ(xclip_paste(), "from xclip") << "the original, not the first set";
}

TEST_F(ClipboardX11Test, AnExecutionThatNeverChangesTheClipboardLeavesItAlone)
{
    auto const copier = xclip_copy("untouched");
    ASSERT_TRUE(test::wait_until([&] { return xclip_paste() == "untouched"; }, 10s));
    bool restored = false;
    Json const completion = run_execution("output('got', clipboard.get());", [&] { restored = true; });
    EXPECT_EQ(completion["outputs"]["got"], "untouched");
    EXPECT_FALSE(restored);
    EXPECT_FALSE(copier->wait_for_exit(0ms)) << "xclip still owns the clipboard";
}

} // namespace
} // namespace larkspire::rpa
