// The menu's view of the log file: the file in the text editor while it holds entries, the dialog once everything
// was uploaded, and a logged error when the editor can't be started.
#include "app/view_logs.h"

#include <fstream>

#include <gtest/gtest.h>

#include "logs/log_fixture.h"
#include "support/fake_app_frame.h"

namespace larkspire::logs::test {
namespace {

class ViewLogs : public LogTest {
protected:
    larkspire::test::FakeAppFrame m_frame;
    FixedFolders const m_folders { m_folder };
};

TEST_F(ViewLogs, ALogFileWithEntriesOpensInTheTextEditor)
{
    std::ofstream(log_file()) << R"({"id":"1","message":"Starting"})"
                              << "\n";
    app::view_logs(m_frame.app(), m_folders);
    EXPECT_EQ(m_frame.opened_in_text_editor, std::vector<std::filesystem::path> { log_file() });
    EXPECT_TRUE(m_frame.dialogs.empty());
}

TEST_F(ViewLogs, WithoutEntriesTheDialogSaysEverythingWasSent)
{
    struct Case {
        char const* name;
        std::function<void()> prepare;
    };
    Case const cases[] = {
        { "no file", [] {} },
        { "an empty file", [&] { std::ofstream { log_file() }; } },
        { "a folder in its place", [&] { std::filesystem::create_directory(log_file()); } },
    };
    for (auto const& [name, prepare] : cases) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(log_file());
        prepare();
        m_frame.dialogs.clear();
        app::view_logs(m_frame.app(), m_folders);
        ASSERT_EQ(m_frame.dialogs.size(), 1u);
        EXPECT_EQ(m_frame.dialogs[0].title, "Larkspire");
        EXPECT_EQ(m_frame.dialogs[0].text, "Alle logs zijn verstuurd.");
        EXPECT_EQ(m_frame.dialogs[0].kind, framework::DialogKind::Info);
        EXPECT_TRUE(m_frame.opened_in_text_editor.empty());
    }
}

TEST_F(ViewLogs, AnEditorThatCantStartIsLoggedAsAnError)
{
    std::ofstream(log_file()) << R"({"id":"1","message":"Starting"})"
                              << "\n";
    m_frame.open_failure = "no application opens plain text";
    app::view_logs(m_frame.app(), m_folders);
    auto const logged = lines();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1]["level"], "ERROR");
    EXPECT_EQ(logged[1]["loggerName"], "logs");
    EXPECT_EQ(logged[1]["message"],
        "Failed to open the log file: Failed to open the file in the text editor: no application opens plain text");
    EXPECT_TRUE(m_frame.dialogs.empty());
}

} // namespace
} // namespace larkspire::logs::test
