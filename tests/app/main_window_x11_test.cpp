// The real agent on the test session's display: the main window built on the start screen, shown, and drawn by
// its web view; its hooks' log lines; and a start after an automatic update that leaves it hidden.
#include <csignal>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/credentials.h"
#include "auth/token.h"
#include "build_settings.h"
#include "platform/linux/secret_service_credentials.h"
#include "support/spawned_process.h"
#include "support/temp_folder.h"
#include "support/test_backend.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto timeout = 30s;

struct Capture {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    // The number of distinct colours in the rectangle, counted up to `enough`.
    std::size_t colours(int left, int top, int right, int bottom, std::size_t enough = 8) const
    {
        std::set<std::array<int, 3>> seen;
        for (int y = std::max(top, 0); y < std::min(bottom, height); ++y) {
            for (int x = std::max(left, 0); x < std::min(right, width); ++x) {
                auto const at = static_cast<std::size_t>((y * width + x) * 3);
                seen.insert({ rgb[at], rgb[at + 1], rgb[at + 2] });
                if (seen.size() >= enough)
                    return seen.size();
            }
        }
        return seen.size();
    }
};

// The whole screen, as the PPM that is read and the PNG that is kept.
Result<Capture> capture_screen(fs::path const& folder, fs::path const& png)
{
    auto const image = folder / "screen.ppm";
    auto const errors = folder / "import.txt";
    for (auto const& target : { fmt::format("ppm:{}", image.string()), fmt::format("png:{}", png.string()) }) {
        test::SpawnedProcess import({ .program = "/usr/bin/import",
            .argv = { "import", "-window", "root", "-depth", "8", target },
            .environment = {},
            .standard_error = errors });
        if (import.wait_for_exit(timeout) != 0)
            return failure("capture the screen", test::read_text_file(errors));
    }
    std::ifstream file(image, std::ios::binary);
    std::string magic;
    Capture captured;
    int maximum = 0;
    file >> magic >> captured.width >> captured.height >> maximum;
    file.get();
    if (magic != "P6" || maximum != 255)
        return failure("capture the screen", fmt::format("the image is {} with maximum {}", magic, maximum));
    captured.rgb.resize(static_cast<std::size_t>(captured.width * captured.height * 3));
    file.read(reinterpret_cast<char*>(captured.rgb.data()), static_cast<std::streamsize>(captured.rgb.size()));
    if (!file)
        return failure("capture the screen", "the image is cut short");
    return captured;
}

class MainWindowX11 : public testing::Test {
protected:
    void SetUp() override
    {
        auto started = test::TestBackend::start();
        ASSERT_TRUE(started) << started.error().message;
        m_backend = std::move(*started);
        fs::create_directories(screenshots);
    }
    void TearDown() override
    {
        if (m_agent) {
            m_agent->send_signal(SIGTERM);
            EXPECT_EQ(m_agent->wait_for_exit(timeout), 0) << test::read_text_file(m_home / "stderr.txt");
        }
    }

    fs::path data_folder() const { return m_home / "data" / "nl.larkspire.computerapp"; }

    void start_agent()
    {
        m_agent = std::make_unique<test::SpawnedProcess>(test::SpawnOptions {
            .program = LARKSPIRE_BINARY,
            .argv = { LARKSPIRE_BINARY },
            .environment = {
                { "HOME", m_home.path().string() },
                { "XDG_DATA_HOME", (m_home / "data").string() },
                { "XDG_CONFIG_HOME", (m_home / "config").string() },
                { std::string(developer_config_variable), m_backend->developer_config().string() },
                { "LARKSPIRE_OWN_COPY_FOLDER", std::nullopt },
            },
            .standard_error = m_home / "stderr.txt",
        });
    }

    std::vector<nlohmann::json> log_lines() const
    {
        std::vector<nlohmann::json> lines;
        std::ifstream file(data_folder() / "logs.jsonl");
        for (std::string line; std::getline(file, line);) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.contains("message"))
                lines.push_back(std::move(entry));
        }
        return lines;
    }
    bool logged(std::string_view message) const
    {
        for (auto const& line : log_lines()) {
            if (line["message"] == message)
                return true;
        }
        return false;
    }
    // The log so far, for a failure's message.
    std::string log_text() const
    {
        std::string text;
        for (auto const& line : log_lines())
            text += line["message"].get<std::string>() + "\n";
        return text;
    }
    bool wait_for_log(std::string_view message) const
    {
        return test::wait_until([&] { return logged(message); }, timeout);
    }
    // The end of the first page's load names the URL it has by then: the start page's resume may already have
    // moved on to the sign-in.
    bool wait_for_first_page() const
    {
        return test::wait_until(
            [&] {
                for (auto const& line : log_lines()) {
                    if (line["message"].get<std::string>().starts_with(
                            "Page loaded: larkspire-app://localhost/index.html#/"))
                        return true;
                }
                return false;
            },
            timeout);
    }

    fs::path const screenshots = LARKSPIRE_SCREENSHOT_DIR;
    test::TempFolder m_home;
    std::unique_ptr<test::TestBackend> m_backend;
    std::unique_ptr<test::SpawnedProcess> m_agent;
};

TEST_F(MainWindowX11, ShowsTheStartWindowAndDrawsItsPage)
{
    start_agent();
    ASSERT_TRUE(wait_for_first_page()) << test::read_text_file(m_home / "stderr.txt");
    EXPECT_TRUE(logged("Navigation to larkspire-app://localhost/index.html#/start"));

    // The window is centred: 800 x 600 in the middle of the screen, drawn once the page has painted.
    auto const png = screenshots / "main_window_start.png";
    std::optional<Capture> screen;
    bool const drawn = test::wait_until(
        [&] {
            auto captured = capture_screen(m_home.path(), png);
            if (!captured)
                return false;
            screen = std::move(*captured);
            int const cx = screen->width / 2;
            int const cy = screen->height / 2;
            return screen->colours(cx - 390, cy - 290, cx + 390, cy + 290) >= 8;
        },
        timeout);
    EXPECT_TRUE(drawn) << "the window's middle shows fewer than 8 colours; see " << png;
    ASSERT_TRUE(screen);
    // Outside the window the empty screen of Xvfb stays one colour.
    EXPECT_EQ(screen->colours(0, 0, 20, 20), 1u);

    EXPECT_FALSE(logged("Refused to go back from the NextJS page to a bundled screen")) << log_text();
}

TEST_F(MainWindowX11, AfterAnAutomaticUpdateTheWindowStaysHidden)
{
    fs::create_directories(data_folder());
    std::ofstream(data_folder() / "settings.json")
        << fmt::format(R"({{"pendingUpdate":{{"from":"2.0.7","to":"{}","isAutomatic":true}}}})", build_settings().version);
    start_agent();
    ASSERT_TRUE(wait_for_log("Started after an automatic update, without showing the window"))
        << test::read_text_file(m_home / "stderr.txt");
    EXPECT_TRUE(logged(fmt::format("Updated from 2.0.7 to {}", build_settings().version)));
    ASSERT_TRUE(wait_for_first_page());
    auto const screen = capture_screen(m_home.path(), screenshots / "main_window_hidden.png");
    ASSERT_TRUE(screen) << screen.error().message;
    int const cx = screen->width / 2;
    int const cy = screen->height / 2;
    EXPECT_EQ(screen->colours(cx - 390, cy - 290, cx + 390, cy + 290), 1u) << "nothing is shown";
}

TEST_F(MainWindowX11, AStoredTokenOpensTheActionsPageOfThePinnedBackend)
{
    // The resume of the start page finds a token valid for an hour and opens the actions page.
    platform::linux::SecretServiceCredentials store;
    auto const expires = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1)).count();
    auto const stored = auth::credentials::write(store, build_settings().identifier,
        auth::credentials::accounts::auth_token,
        auth::stored_form({ .access_token = "access-1", .refresh_token = "refresh-1", .expires = expires }));
    ASSERT_TRUE(stored) << stored.error().message;
    // The backend knows the pair, so the connection that starts beside the window is accepted, not refreshed away.
    auto const issued = m_backend->control("POST", "/tokens",
        nlohmann::json { { "accessToken", "access-1" }, { "refreshToken", "refresh-1" }, { "expiresIn", 3600 } });
    ASSERT_TRUE(issued) << issued.error().message;
    start_agent();
    auto const origin = m_backend->origin();
    EXPECT_TRUE(wait_for_log(fmt::format("Navigation to {}/actions", origin))) << log_text();
    EXPECT_FALSE(logged(fmt::format("Navigation blocked: {}", origin))) << log_text();
    // Both the opening and the filter checked the pin against the backend itself.
    auto const heads = m_backend->requests("method=HEAD");
    ASSERT_TRUE(heads) << heads.error().message;
    EXPECT_FALSE(heads->empty());
    // The developer build accepted the pinned certificate, and the page was asked for with both cookies.
    auto const gets = m_backend->wait_for_requests("method=GET&path=/actions", 1, timeout);
    ASSERT_TRUE(gets) << gets.error().message;
    ASSERT_FALSE(gets->empty()) << log_text();
    auto const& cookies = gets->front()["cookies"];
    EXPECT_EQ(cookies.value("JWT", ""), "access-1") << cookies.dump();
    EXPECT_EQ(cookies.value("COMPUTER_APP", ""), "true") << cookies.dump();
    (void)auth::credentials::remove(store, build_settings().identifier, auth::credentials::accounts::auth_token);
}

} // namespace
} // namespace larkspire
