// The menu's view of the log file on the real desktop: the frame's opener starts the user's application for plain
// text with the log file (a stand-in editor that this process makes the default through the XDG files), and the
// dialog of an empty log is a window of this process titled with the product's name. A process of its own, since
// GLib reads the XDG folders once.
#include "app/view_logs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logs/log_file.h"
#include "logs/log_fixture.h"
#include "support/driven_frame.h"
#include "support/x11_stacking.h"

namespace larkspire {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Makes a stand-in editor the desktop's default for plain text; it writes its arguments to `opened`.
class StandInEditor final : public testing::Environment {
public:
    void SetUp() override
    {
        auto const data = m_folder / "data";
        auto const config = m_folder / "config";
        fs::create_directories(data / "applications");
        fs::create_directories(config);
        auto const editor = m_folder / "editor";
        std::ofstream(editor) << fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{}'\n", opened().string());
        ::chmod(editor.c_str(), 0755);
        std::ofstream(data / "applications" / "larkspire-test-editor.desktop") << fmt::format(
            "[Desktop Entry]\nType=Application\nName=Test editor\nExec={} %f\nMimeType=text/plain;\n", editor.string());
        std::ofstream(config / "mimeapps.list") << "[Default Applications]\ntext/plain=larkspire-test-editor.desktop\n";
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    }
    static fs::path opened() { return folder() / "opened.txt"; }

private:
    static fs::path const& folder() { return m_folder.path(); }
    static inline test::TempFolder m_folder;
};
testing::Environment* const editor_environment = testing::AddGlobalTestEnvironment(new StandInEditor);

class ViewLogsOnTheDesktop : public test::FrameDriverTest { };

TEST_F(ViewLogsOnTheDesktop, TheLogFileOpensInTheTextEditorAndAnEmptyOneGivesTheDialog)
{
    auto const app_data = m_folder / "app-data";
    fs::create_directories(app_data);
    logs::test::FixedFolders const folders(app_data);
    auto const log_file = app_data / log_upload::log_file_name;
    std::ofstream(log_file) << R"({"id":"1","message":"Starting"})"
                            << "\n";
    m_frame->register_plugin(framework::OpenerPlugin {});
    m_frame->register_plugin(framework::DialogPlugin {});
    int const code = run([&] {
        AppHandle const& app = m_frame->app();
        m_frame->post([&] { app::view_logs(app, folders); });
        EXPECT_TRUE(test::wait_until(
            [&] { return test::read_text_file(StandInEditor::opened()) == log_file.string() + "\n"; }, 20s))
            << test::read_text_file(StandInEditor::opened());

        std::ofstream { log_file };
        m_frame->post([&] { app::view_logs(app, folders); });
        EXPECT_TRUE(test::wait_until(
            [] {
                auto const titles = test::window_titles_of(::getpid());
                return std::ranges::find(titles, "Larkspire") != titles.end();
            },
            20s));
        EXPECT_EQ(test::read_text_file(StandInEditor::opened()), log_file.string() + "\n");
        m_frame->request_exit(0);
    });
    EXPECT_EQ(code, 0);
}

} // namespace
} // namespace larkspire
