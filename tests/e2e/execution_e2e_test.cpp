// The main road of the whole agent: the real larkspire on the test display, signed in to the test backend with a
// stored token in a keyring of this process's own, receives signed rpaExec messages, runs their scripts and
// sends each completion back, which the backend confirms. Successful, failing, timed-out, stopped, tampered and
// half-sent executions, each completion checked whole.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/credentials.h"
#include "auth/token.h"
#include "base/build_settings.h"
#include "base/encoding.h"
#include "native_messaging/handshake.h"
#include "platform/linux/secret_service_credentials.h"
#include "platform/linux/x11_desktop.h"
#include "rpa/media/media_oracle.h"
#include "support/agent_driver.h"
#include "support/agent_process.h"
#include "support/agent_test.h"
#include "support/private_keyring.h"
#include "support/private_x_server.h"
#include "support/screen_capture.h"
#include "support/screenshot_rebuild.h"
#include "support/stored_token.h"
#include "support/test_backend.h"
#include "support/test_images.h"
#include "support/window_session.h"
#include "support/x11_device_grab.h" // Last: Xlib's macros.
#include "support/x11_event_recorder.h"
#include "support/x11_image_window.h"
#include "support/xclip.h"

#include "support/clipboard_manager_stand_in.h"
#include "support/xwayland_stand_in.h"

#include <X11/extensions/XInput2.h>

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto timeout = 30s;
constexpr std::string_view completion_event = "computerApp.rpaExecutionCompleted";

// What a completion holds when the execution recorded nothing.
json completion(std::string const& id, json error = nullptr, json error_name = nullptr, json outputs = json::object())
{
    return {
        { "browser_extension_versions", json::object() },
        { "checklist", json::array() },
        { "error", std::move(error) },
        { "error_name", std::move(error_name) },
        { "execution_id", id },
        { "messages", json::array() },
        { "outputs", std::move(outputs) },
    };
}

json script(std::string path, std::string code)
{
    return { { "path", std::move(path) }, { "code", std::move(code) } };
}

struct AgentOptions {
    std::optional<double> time_limit_seconds = std::nullopt; // The developer configuration's execution time limit.
    bool driven = false;                                     // With the test driver on driver_socket().
    // On a display of its own, where no other test's windows come and go: for tests that look at the screen.
    bool own_display = false;
    std::string display_screen = "1920x1080x24"; // The own display's WIDTHxHEIGHTxDEPTH.
    // The own display reached through a stand-in that says it is XWayland.
    bool through_xwayland = false;
    std::map<std::string, std::optional<std::string>> environment = {}; // Beside the agent's usual one.
};

// The entries of a folder of /proc; 0 once the process is gone.
std::size_t entries(fs::path const& folder)
{
    std::error_code error;
    std::size_t count = 0;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        ++count;
    return count;
}

// A local user without the key at the agent's IPC port: many connections at once, some silent, some sending the
// bytes of a frame one every two seconds, each one that the agent closes opened again at once. It notes the most
// threads and descriptors the agent had meanwhile.
class IpcFlood {
public:
    IpcFlood(std::uint16_t port, int agent, std::size_t connections)
        : m_port(port)
        , m_agent(agent)
        , m_connections(connections)
        , m_thread([this](std::stop_token stop) { run(stop); })
    {
    }
    std::size_t closed_by_agent() const { return m_closed; }
    std::size_t most_threads() const { return m_most_threads; }
    std::size_t most_descriptors() const { return m_most_descriptors; }

private:
    struct Peer {
        int descriptor = -1;
        bool trickles = false;
        std::size_t sent = 0;
        std::chrono::steady_clock::time_point next_byte;
    };

    int connect_peer() const
    {
        int const descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (descriptor >= 0
            && ::connect(descriptor, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
            ::close(descriptor);
            return -1;
        }
        return descriptor;
    }

    void run(std::stop_token const& stop)
    {
        std::vector<Peer> peers(m_connections);
        for (std::size_t index = 0; index < peers.size(); index += 3)
            peers[index].trickles = true;
        // A frame of 4096 bytes announced, then its bytes, all blanks.
        std::string const announced { '\x00', '\x10', '\x00', '\x00' };
        while (!stop.stop_requested()) {
            auto const now = std::chrono::steady_clock::now();
            for (auto& peer : peers) {
                if (peer.descriptor < 0) {
                    peer.descriptor = connect_peer();
                    peer.sent = 0;
                    peer.next_byte = now;
                    continue;
                }
                char buffer[4096];
                auto const got = ::recv(peer.descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    ::close(peer.descriptor);
                    peer.descriptor = -1;
                    ++m_closed;
                    continue;
                }
                if (peer.trickles && now >= peer.next_byte) {
                    char const byte = peer.sent < announced.size() ? announced[peer.sent] : ' ';
                    (void)::send(peer.descriptor, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    ++peer.sent;
                    peer.next_byte = now + 2s;
                }
            }
            auto const proc = fs::path("/proc") / std::to_string(m_agent);
            m_most_threads = std::max<std::size_t>(m_most_threads, entries(proc / "task"));
            m_most_descriptors = std::max<std::size_t>(m_most_descriptors, entries(proc / "fd"));
            std::this_thread::sleep_for(20ms);
        }
        for (auto const& peer : peers) {
            if (peer.descriptor >= 0)
                ::close(peer.descriptor);
        }
    }

    std::uint16_t m_port;
    int m_agent;
    std::size_t m_connections;
    std::atomic<std::size_t> m_closed = 0;
    std::atomic<std::size_t> m_most_threads = 0;
    std::atomic<std::size_t> m_most_descriptors = 0;
    std::jthread m_thread; // Last: it uses the members above.
};

class ExecutionEndToEnd : public test::AgentTest {
protected:
    void TearDown() override
    {
        AgentTest::TearDown();
        m_xwayland.reset();
        m_display.reset(); // After the agent that draws on it.
    }

    // The agent signed in with a token pair the backend issued, connected and subscribed.
    void start_agent(AgentOptions options = {})
    {
        if (options.own_display) {
            auto display = test::PrivateDisplay::start(options.display_screen);
            ASSERT_TRUE(display) << display.error().message;
            m_display = std::move(*display);
        }
        platform::linux::SecretServiceCredentials store;
        auto const stored = test::store_issued_token(*m_backend, store, "access-e2e", "refresh-e2e");
        ASSERT_TRUE(stored) << stored.error().message;

        fs::path config = m_backend->developer_config();
        if (options.time_limit_seconds) {
            auto developer = json::parse(test::read_text_file(config));
            developer["durations"] = { { "executionTimeLimitSeconds", *options.time_limit_seconds } };
            config = m_folder / "developer.json";
            std::ofstream(config) << developer.dump();
        }
        std::map<std::string, std::optional<std::string>> environment = options.environment;
        if (options.through_xwayland) {
            ASSERT_TRUE(m_display);
            auto stand_in = test::XWaylandStandIn::start(m_display->name());
            ASSERT_TRUE(stand_in) << stand_in.error().message;
            m_xwayland = std::move(*stand_in);
            environment["DISPLAY"] = m_xwayland->name();
        }
        if (options.driven)
            environment.emplace("LARKSPIRE_TEST_DRIVER", driver_socket().string());
        m_agent = std::make_unique<test::AgentProcess>(config, std::move(environment), m_backend.get());
        m_agent->start();
        ASSERT_TRUE(m_agent->wait_for_log("Connected to the backend")) << m_agent->log_text();
        bool const subscribed = test::wait_until(
            [&] {
                auto const open = m_backend->open_subscribed_links();
                return open && *open > 0;
            },
            timeout);
        ASSERT_TRUE(subscribed) << m_agent->log_text();
    }

    fs::path driver_socket() const { return m_folder / "driver.sock"; }

    // Queues the rpaExec with the request signed by the backend; gives its execution id.
    std::string send_execution(json request)
    {
        auto sent = m_backend->control("POST", "/executions", request);
        EXPECT_TRUE(sent) << sent.error().message;
        return sent ? (*sent)["executionId"].get<std::string>() : std::string();
    }

    // Sends an execution whose script fetches the input "gate" from the backend before it sleeps a minute, and
    // waits until the fetch came: the script runs then.
    void start_gated_execution(std::string const& id)
    {
        std::string const gate = fmt::format("/api/v1/computerapp/rpaexecution/{}/input/gate", id);
        auto const scripted = m_backend->script(json { { "path", gate }, { "method", "GET" }, { "json", "open" } });
        ASSERT_TRUE(scripted) << scripted.error().message;
        ASSERT_FALSE(send_execution({
                                        { "executionId", id },
                                        { "scripts",
                                            { script("main.js",
                                                "output(\"started\", true);\n"
                                                "input(\"gate\");\n"
                                                "sleep(60);\n"
                                                "output(\"finished\", true);\n") } },
                                        { "input", { { "gate", { { "__s3", "gate.json" } } } } },
                                    })
                         .empty());
        auto const fetched = m_backend->wait_for_requests(fmt::format("method=GET&path={}", gate), 1, timeout);
        ASSERT_TRUE(fetched) << fetched.error().message;
        ASSERT_EQ(fetched->size(), 1u) << m_agent->log_text();
    }

    // The data of the execution's completion as the backend received it; null when none came within the wait.
    json received_completion(std::string const& id)
    {
        auto received
            = m_backend->control("GET", fmt::format("/executions/{}/completion?wait=60000", percent_encode(id)));
        if (!received)
            return nullptr;
        EXPECT_EQ((*received)["times"], 1) << "the completion was sent again";
        return (*received)["data"];
    }

    // The completion messages that the backend received for the execution, by their ids: one id is one
    // completion, however often it was sent.
    std::set<std::string> completion_message_ids(std::string const& id)
    {
        auto received
            = m_backend->control("GET", fmt::format("/link/received?kind=frame&t=msg&event={}", completion_event));
        EXPECT_TRUE(received) << received.error().message;
        std::set<std::string> ids;
        if (!received)
            return ids;
        for (auto const& record : (*received)["received"]) {
            auto const& frame = record["frame"];
            if (frame["data"].value("execution_id", "") == id)
                ids.insert(frame["id"].get<std::string>());
        }
        return ids;
    }

    // The agent acknowledged every message the backend sent: each execution is recorded by then.
    bool all_acknowledged() const
    {
        return test::wait_until(
            [&] {
                auto outbox = m_backend->control("GET", "/link/outbox");
                return outbox && (*outbox)["messages"].empty();
            },
            timeout);
    }

    // The backend's reply confirmed every completion: the agent no longer keeps one for a resend.
    bool completions_confirmed() const
    {
        return test::wait_until(
            [&] { return !fs::exists(m_agent->data_folder() / "unconfirmed_completions.json"); }, timeout);
    }

    // The screen once it has stopped changing: two captures a second apart that are alike.
    Result<test::ScreenCapture> settled_screen() const
    {
        auto last = TRY(test::capture_screen(m_folder.path()));
        for (int attempt = 0; attempt < 30; ++attempt) {
            std::this_thread::sleep_for(1s);
            auto next = TRY(test::capture_screen(m_folder.path()));
            if (next.rgb == last.rgb)
                return next;
            last = std::move(next);
        }
        return failure("capture the screen", "it kept changing for 30 s");
    }

    test::TempFolder m_folder;
    std::unique_ptr<test::PrivateDisplay> m_display;
    std::unique_ptr<test::XWaylandStandIn> m_xwayland;
};

TEST_F(ExecutionEndToEnd, ScriptsThatImportEachOtherReportTheirOutputsMessagesAndChecklist)
{
    ASSERT_NO_FATAL_FAILURE(start_agent());
    auto const id = send_execution({
        { "scripts",
            {
                script("main.js", R"(import { greet, countTo } from "./lib/words.js";

const name = input("name");
const times = input("times", { type: "number" });
log.info(greet(name));
let rounds = 0;
const finished = loop(10, () => {
    rounds += 1;
    log.debug(`round ${rounds}`);
    return rounds === times;
}, { iterationMinimumSeconds: 0 });
output("greeting", greet(name));
output("rounds", { finished, rounds, numbers: countTo(rounds) });
message(`Klaar voor ${name}`);
message("Controleer de uitvoer", { level: "warning", config: ["mailbox", "archive"] });
checklist("opened", "done");
checklist("sent", "skipped", "Geen post vandaag");
checklist("opened", "warning", "Tweede poging");
)"),
                script("lib/words.js", R"(export const greet = (name) => `Hallo ${name}`;
export function countTo(last) {
    const numbers = [];
    for (let number = 1; number <= last; number += 1)
        numbers.push(number);
    return numbers;
}
)"),
            } },
        { "scriptsToRun", { "main.js" } },
        { "input", { { "name", "wereld" }, { "times", 3 } } },
    });
    ASSERT_FALSE(id.empty());

    auto expected = completion(id, nullptr, nullptr,
        { { "greeting", "Hallo wereld" },
            { "rounds", { { "finished", true }, { "rounds", 3 }, { "numbers", { 1, 2, 3 } } } } });
    expected["messages"] = {
        { { "featureConfigKeys", nullptr }, { "level", "info" }, { "text", "Klaar voor wereld" } },
        { { "featureConfigKeys", { "mailbox", "archive" } }, { "level", "warning" },
            { "text", "Controleer de uitvoer" } },
    };
    // One report per key, where the key was first reported, with its last status and note.
    expected["checklist"] = {
        { { "key", "opened" }, { "note", "Tweede poging" }, { "status", "warning" } },
        { { "key", "sent" }, { "note", "Geen post vandaag" }, { "status", "skipped" } },
    };
    EXPECT_EQ(received_completion(id), expected) << m_agent->log_text();
    EXPECT_TRUE(completions_confirmed());

    // On the wire the members come in ascending byte order, compact.
    auto const frames
        = m_backend->control("GET", fmt::format("/link/received?event={}&transport=ws", completion_event));
    ASSERT_TRUE(frames) << frames.error().message;
    ASSERT_EQ((*frames)["received"].size(), 1u) << frames->dump();
    EXPECT_NE(
        (*frames)["received"][0]["text"].get<std::string>().find("\"data\":" + expected.dump()), std::string::npos)
        << (*frames)["received"][0]["text"];

    // The execution's own entries are kept for the upload, apart from the agent's log file.
    EXPECT_TRUE(m_agent->wait_for_log_starting_with(fmt::format("Execution {} ended with ", id)))
        << m_agent->log_text();
}

TEST_F(ExecutionEndToEnd, FailedExecutionsReportTheirErrorAndWhatTheyStoredBefore)
{
    ASSERT_NO_FATAL_FAILURE(start_agent());
    struct Case {
        std::string name;
        json request;
        std::string error;
        std::string error_name;
        json outputs;
    };
    std::vector<Case> const cases {
        { "a UserError",
            { { "scripts",
                { script("main.js",
                    "output(\"step\", \"formulier\");\n"
                    "throw new UserError(\"Het formulier is niet gevonden\");\n") } } },
            "Het formulier is niet gevonden", "UserError", { { "step", "formulier" } } },
        { "an import of a script that was not sent",
            { { "scripts",
                { script("main.js", "import { helper } from \"./lib/absent.js\";\nhelper();\n"),
                    script("lib/present.js", "export const helper = () => 1;\n") } } },
            "Error loading module 'lib/absent.js': the script was not sent with the execution", "ReferenceError",
            json::object() },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto const id = send_execution(row.request);
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(received_completion(id), completion(id, row.error, row.error_name, row.outputs))
            << m_agent->log_text();
    }
    EXPECT_TRUE(completions_confirmed());
}

TEST_F(ExecutionEndToEnd, AFailedExecutionUploadsAScreenshotOfTheWholeScreen)
{
    ASSERT_NO_FATAL_FAILURE(start_agent({ .own_display = true, .display_screen = "800x600x24" }));
    auto const id = send_execution({
        { "scripts", { script("main.js", "throw new UserError(\"Het formulier is niet gevonden\");\n") } },
    });
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(received_completion(id), completion(id, "Het formulier is niet gevonden", "UserError"))
        << m_agent->log_text();
    auto received = m_backend->control(
        "GET", fmt::format("/uploads?kind=screenshot&executionId={}&wait=30000", percent_encode(id)));
    ASSERT_TRUE(received) << received.error().message;
    ASSERT_EQ((*received)["uploads"].size(), 1U) << m_agent->log_text();
    json const& shot = (*received)["uploads"][0];
    EXPECT_EQ(shot["type"], "full");
    auto const body = base64_decode(shot["bodyBase64"].get<std::string>());
    ASSERT_TRUE(body);
    test::RgbImage const image = test::decode_png_image(*body);
    EXPECT_EQ(image.width, 800U);
    EXPECT_EQ(image.height, 600U);
    EXPECT_FALSE(m_agent->logged_starting_with("Error creating error screenshot")) << m_agent->log_text();
}

TEST_F(ExecutionEndToEnd, AScreenshotGoesUnderItsEncodedIdWhateverTheEarlierExecutionsScreenshotsMet)
{
    ASSERT_NO_FATAL_FAILURE(start_agent());
    // Every screenshot of the first execution is refused, so that its uploads are retried for many minutes.
    std::string const refused = "refused-1";
    auto const scripted = m_backend->script(json { { "path", "/api/v1/computerapp/screenshot/refused-1/*" },
        { "method", "POST" }, { "status", 500 }, { "count", -1 } });
    ASSERT_TRUE(scripted) << scripted.error().message;
    ASSERT_FALSE(send_execution({
                                    { "executionId", refused },
                                    { "scripts",
                                        { script("main.js",
                                            "createScreenshot({ x: 0, y: 0, width: 40, height: 30 });\n"
                                            "throw new UserError(\"Niet gelukt\");\n") } },
                                })
                     .empty());
    EXPECT_EQ(received_completion(refused), completion(refused, "Niet gelukt", "UserError")) << m_agent->log_text();
    // Into its waits between retries: two screenshots refused at their first try, their fresh start and a retry.
    std::string const refused_requests = "method=POST&path=/api/v1/computerapp/screenshot/refused-1/*";
    auto const tried = m_backend->wait_for_requests(refused_requests, 5, timeout);
    ASSERT_TRUE(tried) << tried.error().message;
    ASSERT_GE(tried->size(), 5U) << m_agent->log_text();

    // An id with what a path and a query hold: the screenshot arrives under it, as one path segment, in seconds.
    std::string const id = "a/../b?c=1 d";
    ASSERT_FALSE(send_execution({
                                    { "executionId", id },
                                    { "scripts",
                                        { script("main.js",
                                            "createScreenshot({ x: 0, y: 0, width: 40, height: 30 });\n"
                                            "output(\"done\", true);\n") } },
                                })
                     .empty());
    auto received = m_backend->control(
        "GET", fmt::format("/uploads?kind=screenshot&executionId={}&wait=15000", percent_encode(id)));
    ASSERT_TRUE(received) << received.error().message;
    ASSERT_EQ((*received)["uploads"].size(), 1U) << m_agent->log_text();
    EXPECT_EQ((*received)["uploads"][0]["executionId"], id);
    auto const requests = m_backend->requests("method=POST&path=/api/v1/computerapp/screenshot/*");
    ASSERT_TRUE(requests) << requests.error().message;
    std::string const prefix = "/api/v1/computerapp/screenshot/a%2F..%2Fb%3Fc%3D1%20d/";
    EXPECT_TRUE(std::ranges::any_of(
        *requests, [&](json const& request) { return request["path"].get<std::string>().starts_with(prefix); }))
        << "no screenshot request under " << prefix;
    EXPECT_FALSE(m_agent->logged([](std::string_view message) {
        return message.find("builder error") != std::string_view::npos;
    })) << m_agent->log_text();
    EXPECT_EQ(received_completion(id), completion(id, nullptr, nullptr, { { "done", true } })) << m_agent->log_text();
}

TEST_F(ExecutionEndToEnd, AnExecutionClosesTheProxySettingsWindowAtItsStart)
{
    ASSERT_NO_FATAL_FAILURE(start_agent({ .driven = true, .own_display = true }));
    test::AgentDriver driver(driver_socket());
    ASSERT_TRUE(driver.menu("proxy_settings"));
    auto desktop = platform::linux::X11Desktop::open();
    ASSERT_TRUE(desktop) << desktop.error().message;
    auto const settings_window = [&] {
        for (auto window : (*desktop)->windows()) {
            if ((*desktop)->title(window) == "Proxy instellingen")
                return true;
        }
        return false;
    };
    ASSERT_TRUE(test::wait_until(settings_window, timeout)) << m_agent->log_text();

    auto const id = send_execution({ { "scripts", { script("main.js", "output(\"done\", true);\n") } } });
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(received_completion(id), completion(id, nullptr, nullptr, { { "done", true } })) << m_agent->log_text();
    EXPECT_TRUE(test::wait_until([&] { return !settings_window(); }, timeout)) << "the settings window is still open";
    EXPECT_FALSE(m_agent->logged_starting_with("Failed to close the settings window")) << m_agent->log_text();
}

TEST_F(ExecutionEndToEnd, ATamperedScriptIsAnsweredWithoutAnythingOfTheExecutionStarting)
{
    ASSERT_NO_FATAL_FAILURE(start_agent({ .own_display = true }));
    // The main window's last page of the start, the actions page, has loaded: the screen changes no more by itself.
    ASSERT_TRUE(m_agent->wait_for_log_starting_with(fmt::format("Page loaded: {}/actions", m_backend->origin())))
        << m_agent->log_text();
    auto const before = settled_screen();
    ASSERT_TRUE(before) << before.error().message;
    ASSERT_FALSE(before->is_uniform()) << "the main window is not on the screen";
    auto const id = send_execution({
        { "scripts", { script("main.js", "output(\"ran\", true);\n") } },
        { "tamper", "code" },
    });
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(received_completion(id),
        completion(id, "RPA signature verification failed for scripts main.js", "InternalError"))
        << m_agent->log_text();
    EXPECT_TRUE(completions_confirmed());
    // Nothing of the execution began: no log of its own, and the desktop as it was (no window hidden, none shown).
    EXPECT_FALSE(m_agent->logged_starting_with(fmt::format("Execution {} started", id))) << m_agent->log_text();
    auto const after = settled_screen();
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_TRUE(after->rgb == before->rgb) << "the screen changed";
}

TEST_F(ExecutionEndToEnd, InAWaylandSessionEveryExecutionEndsAtOnceWithWhatToDo)
{
    ASSERT_NO_FATAL_FAILURE(start_agent({ .own_display = true, .through_xwayland = true }));
    EXPECT_TRUE(
        m_agent->wait_for_log("The X server is XWayland: this is a Wayland session, in which executions can see and "
                              "control none of the desktop's windows, so none runs. Log in to an X11 session "
                              "(\"GNOME on Xorg\" on the login screen) to run executions"))
        << m_agent->log_text();
    auto const id = send_execution({ { "scripts", { script("main.js", "output(\"ran\", true);\n") } } });
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(received_completion(id),
        completion(id,
            "Executions can't run in a Wayland session: log in to an X11 session (\"GNOME on Xorg\" on the login "
            "screen)",
            "InternalError"))
        << m_agent->log_text();
    EXPECT_FALSE(m_agent->logged_starting_with(fmt::format("Execution {} started", id))) << m_agent->log_text();
}

TEST_F(ExecutionEndToEnd, AnXServerStartedFromAWaylandDesktopRunsExecutions)
{
    // What a terminal of a Wayland desktop passes on to an Xvfb's clients.
    ASSERT_NO_FATAL_FAILURE(start_agent({ .own_display = true,
        .environment = { { "XDG_SESSION_TYPE", "wayland" }, { "WAYLAND_DISPLAY", "wayland-0" } } }));
    auto const id = send_execution({ { "scripts", { script("main.js", "output(\"ran\", true);\n") } } });
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(received_completion(id), completion(id, nullptr, nullptr, { { "ran", true } })) << m_agent->log_text();
    EXPECT_FALSE(m_agent->logged_starting_with("The X server is XWayland")) << m_agent->log_text();
}

TEST_F(ExecutionEndToEnd, TheUsersTextThatTheExecutionPutBackOutlivesTheAgentInTheClipboardManager)
{
    ASSERT_NO_FATAL_FAILURE(start_agent({ .own_display = true }));
    test::StandInManager manager(test::StandInManager::Mode::Save);
    test::Xclip xclip;
    auto const copier = xclip.copy("tekst van de gebruiker");
    ASSERT_TRUE(test::wait_until([&] { return xclip.paste() == "tekst van de gebruiker"; }, timeout));
    auto const id = send_execution({ { "scripts",
        { script("main.js", "clipboard.set(\"van het script\");\noutput(\"got\", clipboard.get());\n") } } });
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(received_completion(id), completion(id, nullptr, nullptr, { { "got", "van het script" } }))
        << m_agent->log_text();
    // The end of the execution put the user's text back, owned by the agent, which now ends.
    ASSERT_TRUE(test::wait_until([&] { return xclip.paste() == "tekst van de gebruiker"; }, timeout));
    EXPECT_EQ(m_agent->stop(), 0) << m_agent->log_text();
    EXPECT_TRUE(m_agent->logged("Handed the clipboard's text to the clipboard manager")) << m_agent->log_text();
    EXPECT_EQ(manager.saved()["x-kde-passwordManagerHint"], "secret");
    EXPECT_EQ(xclip.paste(), "tekst van de gebruiker");
}

TEST_F(ExecutionEndToEnd, AScriptPastTheTimeLimitIsStopped)
{
    ASSERT_NO_FATAL_FAILURE(start_agent({ .time_limit_seconds = 2 }));
    // A loop that never calls the host: only the engine's interrupt check can end it.
    auto const id = send_execution({
        { "scripts", { script("main.js", "output(\"started\", true);\nfor (;;) {}\n") } },
    });
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(received_completion(id),
        completion(id, "Stopped after the execution ran for 2 seconds", "InternalError", { { "started", true } }))
        << m_agent->log_text();
    EXPECT_TRUE(completions_confirmed());
}

TEST_F(ExecutionEndToEnd, TheStopCommandOfAPageStopsTheRunningScript)
{
    // The main window makes way for the script and comes back after it; the progress window shows it meanwhile.
    ASSERT_NO_FATAL_FAILURE(start_agent({ .driven = true, .own_display = true }));
    // The script fetches an input from the backend before its long sleep, so the test knows when it runs; the stop
    // may come while the fetch is still answered.
    std::string const id = "0f3a4c1e-7a53-4c6e-9d47-2b8e6f0c5a91";
    ASSERT_NO_FATAL_FAILURE(start_gated_execution(id));
    // The main window makes way; the progress window shows the running execution along the right edge, 404
    // pixels wide on this display at 100 %.
    Result<test::ScreenCapture> during = failure("capture the screen", "nothing captured");
    bool const progress_shown = test::wait_until(
        [&] {
            during = test::capture_screen(m_folder.path());
            return during && during->colours(1516, 0, 1920, 1080) > 2;
        },
        timeout);
    ASSERT_TRUE(during) << during.error().message;
    EXPECT_TRUE(progress_shown) << "no progress window while the script runs";
    EXPECT_EQ(during->colours(0, 0, 1516, 1080), 1u) << "the main window stays on the screen while the script runs";

    test::AgentDriver driver(driver_socket());
    auto const stopped = driver.invoke("main", "stop_execution");
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_EQ(*stopped, nullptr);
    EXPECT_EQ(received_completion(id),
        completion(id, "Uitvoering gestopt door gebruiker", "ExecutionStopped", { { "started", true } }))
        << m_agent->log_text();
    EXPECT_TRUE(completions_confirmed());
    // Idle again 4 s after the end, the agent shows its main window.
    bool const shown = test::wait_until(
        [&] {
            auto screen = test::capture_screen(m_folder.path());
            return screen && !screen->is_uniform();
        },
        timeout);
    EXPECT_TRUE(shown) << "the main window did not come back";
}

// The time of day of a log entry's timestamp ("2026-12-27T07:35:12.123456+00:00"), in microseconds.
std::int64_t microseconds_of_day(json const& entry)
{
    std::string const timestamp = entry["timestamp"].get<std::string>();
    std::size_t const at = timestamp.find('T') + 1;
    std::int64_t const hours = std::stoll(timestamp.substr(at, 2));
    std::int64_t const minutes = std::stoll(timestamp.substr(at + 3, 2));
    std::int64_t const seconds = std::stoll(timestamp.substr(at + 6, 2));
    std::int64_t const fraction = std::stoll(timestamp.substr(at + 9, 6));
    return ((hours * 60 + minutes) * 60 + seconds) * 1000000 + fraction;
}

TEST_F(ExecutionEndToEnd, AStopEndsAThirtyThousandCharacterWriteWithinAHundredMilliseconds)
{
    ASSERT_NO_FATAL_FAILURE(start_agent({ .driven = true, .own_display = true, .display_screen = "800x600x24" }));
    test::EventRecorder window(0, 0, 400, 300);
    auto const id = send_execution({
        { "scripts", { script("main.js", "write(\"abcdefghijklmnopqrstuvwxyz\".repeat(1154).slice(0, 30000));\n") } },
    });
    ASSERT_FALSE(id.empty());
    // The stop comes once the window has seen the typing begin.
    ASSERT_TRUE(window.wait_for([](auto const& events) { return !events.empty(); }, timeout)) << m_agent->log_text();
    test::AgentDriver driver(driver_socket());
    auto const stopped = driver.invoke("main", "stop_execution");
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_EQ(received_completion(id), completion(id, "Uitvoering gestopt door gebruiker", "ExecutionStopped"))
        << m_agent->log_text();
    ASSERT_TRUE(m_agent->wait_for_log("Ended code execution " + id)) << m_agent->log_text();
    std::optional<std::int64_t> stop, end;
    for (auto const& line : m_agent->log_lines()) {
        std::string const& message = line["message"].get_ref<std::string const&>();
        if (message.starts_with("Stopping execution " + id))
            stop = microseconds_of_day(line);
        if (message == "Ended code execution " + id)
            end = microseconds_of_day(line);
    }
    ASSERT_TRUE(stop && end) << m_agent->log_text();
    // On the agent's own clock (past midnight too), from the stop to the end of the script: a bound on how long
    // the typing goes on after a stop, not on its speed.
    EXPECT_LT((*end - *stop + 86400000000) % 86400000000, 100000) << m_agent->log_text();
}

// The window the recording e2e test shows at (100, 100): a gradient with noise (so that a PNG of it is large
// beside a delta of a few changes) and a marker block whose red tells the pattern; pattern 1 and 2 change a block
// strongly and a band of rows by 1 (below the screenshot threshold), pattern 3 is the gradient inverted.
rpa::matching::Image window_pattern(int k)
{
    constexpr std::uint64_t width = 200;
    constexpr std::uint64_t height = 150;
    rpa::matching::Image image { std::vector<std::uint8_t>(width * height * 3), width, height, 3 };
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            std::uint32_t const noise = static_cast<std::uint32_t>((y * width + x) * 2654435761U) >> 26; // 0..63
            int rgb[3] = { static_cast<int>(x * 190 / (width - 1) + noise), static_cast<int>(y * 190 / (height - 1)),
                static_cast<int>(90 + noise) };
            if (k == 1 && x >= 20 && x < 60 && y >= 20 && y < 50)
                rgb[0] = 250, rgb[1] = 10, rgb[2] = 200;
            if (k == 2 && x >= 100 && x < 150 && y >= 60 && y < 90)
                rgb[0] = 10, rgb[1] = 200, rgb[2] = 30;
            for (int c = 0; c < 3; ++c) {
                if (k == 1 && y >= 100 && y < 110)
                    rgb[c] = std::min(rgb[c] + 1, 255);
                if (k == 2 && y >= 120 && y < 130)
                    rgb[c] = std::max(rgb[c] - 1, 0);
                if (k == 3)
                    rgb[c] = 255 - rgb[c];
            }
            if (x < 4 && y < 4)
                rgb[0] = 20 + 40 * k, rgb[1] = 0, rgb[2] = 0;
            for (int c = 0; c < 3; ++c)
                image.samples[(y * width + x) * 3 + c] = static_cast<std::uint8_t>(rgb[c]);
        }
    }
    return image;
}

// What the backend rebuilds from a delta: the keyframe, with the pixels whose weighted change reaches 2.
test::RgbImage with_changes(rpa::matching::Image const& keyframe, rpa::matching::Image const& next)
{
    test::RgbImage image { static_cast<std::uint32_t>(keyframe.width), static_cast<std::uint32_t>(keyframe.height),
        keyframe.samples };
    for (std::size_t i = 0; i < keyframe.width * keyframe.height; ++i) {
        int weighted = 0;
        int const weights[3] = { 299, 587, 114 };
        for (int c = 0; c < 3; ++c)
            weighted += weights[c] * std::abs(int(keyframe.samples[3 * i + c]) - int(next.samples[3 * i + c]));
        if (weighted >= 2000)
            std::copy_n(&next.samples[3 * i], 3, &image.rgb[3 * i]);
    }
    return image;
}

std::uint32_t be32(std::string_view bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

TEST_F(ExecutionEndToEnd, ScreenshotsAndTheRecordingReachTheBackendAsTheScreenShowedThem)
{
    ASSERT_NO_FATAL_FAILURE(start_agent({ .own_display = true, .display_screen = "640x480x24" }));
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    std::vector<rpa::matching::Image> patterns;
    for (int k = 0; k < 4; ++k)
        patterns.push_back(window_pattern(k));
    auto window = std::make_unique<test::ImageWindow>(display, 100, 100, patterns[0]);

    // Each screenshot waits until the window shows its pattern, and rests first, so that the recording sees it
    // for several frames; the test shows the next pattern once the screenshot has arrived.
    auto const id = send_execution({
        { "scripts", { script("main.js", R"(for (let k = 0; k < 4; k += 1) {
    const shown = loop(30, () => pixel({ x: 100, y: 100 }).r === 20 + 40 * k, { iterationMinimumSeconds: 0.05 });
    if (!shown)
        fail(`pattern ${k} did not show`);
    sleep(0.5);
    createScreenshot({ x: 100, y: 100, width: 200, height: 150 });
}
)") } },
    });
    ASSERT_FALSE(id.empty());
    std::vector<json> shots;
    for (int k = 0; k < 4; ++k) {
        auto received = m_backend->control(
            "GET", fmt::format("/uploads?kind=screenshot&executionId={}&count={}&wait=30000", id, k + 1));
        ASSERT_TRUE(received) << received.error().message;
        ASSERT_EQ((*received)["uploads"].size(), std::size_t(k + 1)) << m_agent->log_text();
        shots = (*received)["uploads"].get<std::vector<json>>();
        if (k < 3) {
            auto next = std::make_unique<test::ImageWindow>(display, 100, 100, patterns[k + 1]);
            window = std::move(next);
        }
    }
    EXPECT_EQ(received_completion(id), completion(id)) << m_agent->log_text();

    // Rebuilt as the backend would: pattern 0 whole, 1 and 2 as deltas against it without the band changed by 1,
    // pattern 3 (all changed) whole again.
    std::map<std::string, test::RgbImage> images;
    std::vector<std::string> kinds;
    std::vector<test::RgbImage> rebuilt;
    for (auto const& shot : shots) {
        auto body = base64_decode(shot["bodyBase64"].get<std::string>());
        ASSERT_TRUE(body);
        EXPECT_EQ(shot["contentType"], "image/png");
        test::RgbImage image = shot["type"] == "full"
            ? test::decode_png_image(*body)
            : test::apply_delta(images.at(shot["prev"].get<std::string>()), *body);
        kinds.push_back(shot["type"] == "full" ? "full" : "delta " + shot["prev"].get<std::string>());
        images[shot["id"].get<std::string>()] = image;
        rebuilt.push_back(std::move(image));
    }
    std::string const first = shots[0]["id"];
    EXPECT_EQ(kinds, (std::vector<std::string> { "full", "delta " + first, "delta " + first, "full" }));
    ASSERT_EQ(rebuilt.size(), 4U);
    EXPECT_TRUE(rebuilt[0] == (test::RgbImage { 200, 150, patterns[0].samples }));
    EXPECT_TRUE(rebuilt[1] == with_changes(patterns[0], patterns[1]));
    EXPECT_TRUE(rebuilt[2] == with_changes(patterns[0], patterns[2]));
    EXPECT_TRUE(rebuilt[1] != (test::RgbImage { 200, 150, patterns[1].samples })) << "the band changed by 1 was sent";
    EXPECT_TRUE(rebuilt[3] == (test::RgbImage { 200, 150, patterns[3].samples }));

    // The recording, 2 s after the scripts.
    auto videos = m_backend->control("GET", fmt::format("/uploads?kind=videocapture&executionId={}&wait=60000", id));
    ASSERT_TRUE(videos) << videos.error().message;
    ASSERT_EQ((*videos)["uploads"].size(), 1U) << m_agent->log_text();
    json const& video = (*videos)["uploads"][0];
    EXPECT_EQ(video["part"], "1");
    EXPECT_EQ(video["contentType"], "video/mp4");
    auto const file = base64_decode(video["bodyBase64"].get<std::string>());
    ASSERT_TRUE(file);

    // Top-level boxes cover the file, the program's box last with the left-out capture times.
    std::size_t at = 0;
    std::size_t last = 0;
    while (at + 8 <= file->size() && be32(*file, at) >= 8) {
        last = at;
        at += be32(*file, at);
    }
    ASSERT_EQ(at, file->size());
    ASSERT_EQ(file->substr(last + 4, 4), "uuid");
    std::uint32_t const left_out_count = be32(*file, last + 24);
    ASSERT_EQ(be32(*file, last), 28 + 4 * left_out_count);
    std::vector<std::uint32_t> left_out;
    for (std::uint32_t i = 0; i < left_out_count; ++i)
        left_out.push_back(be32(*file, last + 28 + 4 * i));

    auto const path = m_folder.path() / "recording.mp4";
    test::write_file(path, *file);
    json const probed = test::probe(path);
    auto const& stream = probed["streams"][0];
    EXPECT_EQ(stream["width"], 640);
    EXPECT_EQ(stream["height"], 480);
    EXPECT_EQ(stream["time_base"], "1/90000");
    EXPECT_EQ(stream["color_range"], "pc");
    EXPECT_EQ(stream["color_primaries"], "bt709");
    auto const& packets = probed["packets"];
    ASSERT_GE(packets.size(), 4U);
    EXPECT_TRUE(packets[0]["flags"].get<std::string>().starts_with("K"));
    std::vector<std::int64_t> pts;
    for (auto const& packet : packets)
        pts.push_back(packet["pts"].get<std::int64_t>());
    EXPECT_TRUE(std::ranges::is_sorted(pts) && std::ranges::adjacent_find(pts) == pts.end());
    // The left-out captures fall between the samples, after the first and before the last.
    EXPECT_TRUE(std::ranges::is_sorted(left_out));
    for (std::uint32_t const time : left_out) {
        std::int64_t const tick = (std::int64_t { time } * 9 + 50) / 100;
        EXPECT_GT(tick, pts.front());
        EXPECT_LT(tick, pts.back());
        EXPECT_EQ(std::ranges::count(pts, tick), 0) << time;
    }
    EXPECT_GT(left_out.size(), 5U) << "the screen stood still for 2 s at the end";

    // The agent's count of what it wrote and left out matches the file: the recording ended on unchanged
    // captures, so the last was encoded again and then once more 1 ms later.
    std::string const counted = fmt::format("Video capture part 1 for {}: ", id);
    std::string line;
    for (auto const& entry : m_agent->log_lines()) {
        std::string const message = entry["message"];
        if (message.starts_with(counted))
            line = message;
    }
    EXPECT_EQ(line,
        fmt::format("{}{} frames of {} captures, {} left out as unchanged, {} bytes", counted, packets.size() - 2,
            packets.size() - 2 + left_out.size() + 1, left_out.size(), file->size()));

    // Every pattern shows in the decoded pictures, in order: each picture's window is nearest to the luma that
    // BT.709 full range gives one of them.
    std::string const raw = test::decode_raw(path);
    std::size_t const picture = 640 * 480 * 3 / 2;
    ASSERT_EQ(raw.size(), packets.size() * picture);
    std::vector<std::vector<int>> lumas;
    for (auto const& pattern : patterns) {
        std::vector<int>& luma = lumas.emplace_back();
        for (std::size_t i = 0; i < 200 * 150; ++i) {
            std::uint8_t const* rgb = &pattern.samples[i * 3];
            luma.push_back((13933 * rgb[0] + 46871 * rgb[1] + 4732 * rgb[2] + 32768) >> 16);
        }
    }
    std::size_t next = 0;
    for (std::size_t frame = 0; frame < packets.size() && next < patterns.size(); ++frame) {
        std::vector<double> differences;
        for (auto const& luma : lumas) {
            double difference = 0;
            for (std::size_t y = 0; y < 150; ++y) {
                for (std::size_t x = 0; x < 200; ++x) {
                    auto const decoded = static_cast<std::uint8_t>(raw[frame * picture + (100 + y) * 640 + 100 + x]);
                    difference += std::abs(luma[y * 200 + x] - int(decoded));
                }
            }
            differences.push_back(difference / (200 * 150));
        }
        auto const nearest = static_cast<std::size_t>(std::ranges::min_element(differences) - differences.begin());
        if (nearest == next && differences[nearest] < 12)
            ++next;
    }
    EXPECT_EQ(next, patterns.size()) << "pattern " << next << " is not in the video";
    window.reset();
    XCloseDisplay(display);
}

TEST_F(ExecutionEndToEnd, AScriptActivatesMovesAsideAndMaximisesAndTheWindowsGoBackAfterIt)
{
    // A desktop of its own with openbox, so that activation, frames and the stacking are a window manager's.
    auto session = test::WindowSession::start(LARKSPIRE_WINDOW_HELPER);
    ASSERT_NE(session, nullptr);
    auto editor
        = session->run("apps/editor", "editor", { "Editor main@300,200,900x600", "Editor tools@500,300,300x200" });
    auto other
        = session->run("apps/notes", "notes", { "Other app@100,100,400x300", "Sticky note@700,250,200x150+above" });
    auto desktop = platform::linux::X11Desktop::open();
    ASSERT_TRUE(desktop) << desktop.error().message;
    auto const find = [&](std::string const& title) -> platform::DesktopWindow {
        for (auto window : (*desktop)->windows()) {
            if ((*desktop)->title(window) == title)
                return window;
        }
        return 0;
    };
    std::map<std::string, Box> before;
    for (std::string title : { "Editor tools", "Other app", "Sticky note" }) {
        ASSERT_TRUE(test::wait_until([&] { return find(title) != 0; }, timeout)) << title;
        before[title] = *(*desktop)->outer_rect(find(title));
    }
    ASSERT_NO_FATAL_FAILURE(start_agent());

    auto const id = send_execution({
        { "scripts", { script("main.js", R"(window.open("Editor main");
window.moveAside("Editor tools", { condition: Re.IS });
output("title", window.title());
window.maximize();
output("box", window.box());
)") } },
        { "scriptsToRun", { "main.js" } },
    });
    ASSERT_FALSE(id.empty());
    auto const received = received_completion(id);
    ASSERT_EQ(received["error"], nullptr) << received.dump() << m_agent->log_text();
    EXPECT_EQ(received["outputs"]["title"], "Editor main");
    EXPECT_EQ(received["outputs"]["box"], (json { { "height", 1080 }, { "width", 1920 }, { "x", 0 }, { "y", 0 } }))
        << m_agent->log_text();
    EXPECT_TRUE((*desktop)->state(find("Editor main")).maximized);

    // Idle 4 s after the end, the cover puts back what it moved and sent back.
    for (auto const& [title, rect] : before) {
        EXPECT_TRUE(test::wait_until(
            [&, &title = title, &rect = rect] { return (*desktop)->outer_rect(find(title)) == rect; }, timeout))
            << title << "\n"
            << m_agent->log_text();
    }
    // The window manager applies the state that the cover asks for after the moves.
    EXPECT_TRUE(test::wait_until([&] { return (*desktop)->state(find("Sticky note")).above; }, timeout));
    // The execution's own lines go to its upload; the restore's come after it, into the agent's log.
    EXPECT_TRUE(m_agent->wait_for_log_starting_with("Window moved back to (500, 300): Editor tools of editor"));
    EXPECT_TRUE(m_agent->wait_for_log_starting_with("Covering window restored on top: Sticky note of notes"));
    // Before its display goes with the session.
    EXPECT_EQ(m_agent->stop(), 0) << m_agent->standard_error();
}

// The pointer's position on the screen.
std::pair<int, int> pointer()
{
    Display* display = XOpenDisplay(nullptr);
    Window root = 0, child = 0;
    int x = 0, y = 0, window_x = 0, window_y = 0;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &window_x, &window_y, &mask);
    XCloseDisplay(display);
    return { x, y };
}

TEST_F(ExecutionEndToEnd, AScriptClicksAndTypesIntoARealWindowWithoutPausingOnItsOwnInput)
{
    ASSERT_NO_FATAL_FAILURE(start_agent({ .own_display = true, .display_screen = "800x600x24" }));
    test::EventRecorder window(0, 0, 400, 300);
    auto const id = send_execution({
        { "scripts", { script("main.js", R"(click([200, 150]);
write("h\u00e9llo \ud83d\ude00\nok", { allowLineBreaks: true });
hotkey(["ctrl", "a"]);
drag([100, 0], { relative: true });
output("at", position());
)") } },
    });
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(received_completion(id), completion(id, nullptr, nullptr, { { "at", { { "x", 300 }, { "y", 150 } } } }))
        << m_agent->log_text();
    ASSERT_TRUE(window.wait_for([](auto const& events) {
        return std::ranges::any_of(
            events, [](auto const& event) { return event.type == XI_ButtonRelease && event.x == 300; });
    })) << window.text();

    std::string typed;
    std::vector<std::string> buttons;
    for (auto const& event : window.events()) {
        if (event.type == XI_KeyPress) {
            if (event.keysym == XK_Return)
                typed += "<Return>";
            else if (event.keysym == XK_Control_L)
                typed += "<Ctrl>";
            else if (event.keysym != XK_Shift_L)
                typed += event.text.empty() || static_cast<unsigned char>(event.text[0]) < 0x20
                    ? fmt::format("<{:x}>", event.keysym)
                    : event.text;
        }
        if (event.type == XI_ButtonPress || event.type == XI_ButtonRelease) {
            buttons.push_back(fmt::format(
                "{} {} at {},{}", event.type == XI_ButtonPress ? "press" : "release", event.detail, event.x, event.y));
        }
    }
    EXPECT_EQ(typed, "héllo 😀<Return>ok<Ctrl><61>");
    // The click, then the drag: pressed where the click left the cursor, released 100 px to the right.
    EXPECT_EQ(buttons,
        (std::vector<std::string> {
            "press 1 at 200,150", "release 1 at 200,150", "press 1 at 200,150", "release 1 at 300,150" }));
    // The execution's log lines reach the log file with the agent's exit.
    EXPECT_EQ(m_agent->stop(), 0);
    EXPECT_FALSE(m_agent->logged_starting_with("Key press, click or mouse movement of the user"));
    EXPECT_FALSE(m_agent->logged_starting_with("Mouse moved from"));
    EXPECT_TRUE(m_agent->logged("Input filter working, 0 events discarded")) << m_agent->log_text();
}

TEST_F(ExecutionEndToEnd, AKeyOfAnotherClientPausesTheExecutionUntilFiveQuietSeconds)
{
    ASSERT_NO_FATAL_FAILURE(start_agent({ .own_display = true, .display_screen = "800x600x24" }));
    // Three seconds of sleeps: the wall time beyond them is the pause.
    auto const id = send_execution({
        { "scripts", { script("main.js", R"(const wall = Date.now();
for (let i = 0; i < 30; i += 1) {
    move([10 + i, 10]);
    sleep(0.1);
}
output("paused", (Date.now() - wall) / 1000 - 3);
)") } },
    });
    ASSERT_FALSE(id.empty());
    // The physical devices are held while the execution runs (on Xvfb they carry no events); the script's own
    // moves show that its loop runs, and never pause it.
    ASSERT_TRUE(test::wait_until([] { return pointer().second == 10 && pointer().first >= 12; }, timeout));
    EXPECT_EQ(test::grab_status("Xvfb keyboard"), AlreadyGrabbed);
    EXPECT_EQ(test::grab_status("Xvfb mouse"), AlreadyGrabbed);

    test::SpawnOptions xdotool;
    xdotool.program = "/usr/bin/xdotool";
    xdotool.argv = { "xdotool", "key", "b" };
    test::SpawnedProcess key(xdotool);
    json const received = received_completion(id);
    ASSERT_TRUE(received.is_object()) << m_agent->log_text();
    EXPECT_TRUE(received["error"].is_null()) << received.dump();
    double const paused = received["outputs"]["paused"].get<double>();
    EXPECT_GE(paused, 5.0);
    EXPECT_LT(paused, 10.0);
    for (char const* device : { "Xvfb keyboard", "Xvfb mouse" })
        EXPECT_EQ(test::grab_status(device), Success) << device << ": let go at the end of the execution";

    EXPECT_EQ(m_agent->stop(), 0);
    EXPECT_TRUE(m_agent->logged("Key press, click or mouse movement of the user, pausing execution"))
        << m_agent->log_text();
    EXPECT_TRUE(m_agent->logged("Resuming execution after pause"));
    EXPECT_TRUE(m_agent->logged_starting_with("Input filter working, "));
}

// A warp of the pointer by another client comes with no input event: the pause check, which reads the pointer
// from what the input hooks saw, must see it all the same.
TEST_F(ExecutionEndToEnd, APointerWarpedByAnotherClientPausesTheExecution)
{
    ASSERT_NO_FATAL_FAILURE(start_agent({ .own_display = true, .display_screen = "800x600x24" }));
    std::string const id = "warped-pointer";
    std::string const gate = fmt::format("/api/v1/computerapp/rpaexecution/{}/input/gate", id);
    auto const scripted = m_backend->script(json { { "path", gate }, { "method", "GET" }, { "json", "open" } });
    ASSERT_TRUE(scripted) << scripted.error().message;
    // Past the first second, in which a move doesn't pause, the script moves to 20,10 and then fetches the gate:
    // the move has ended, and its position is the last known one, when the fetch comes.
    ASSERT_FALSE(send_execution({
                                    { "executionId", id },
                                    { "scripts", { script("main.js", R"(const started = Date.now();
while (Date.now() - started < 1500)
    sleep(0.1);
move([20, 10]);
input("gate");
const wall = Date.now();
for (let i = 0; i < 30; i += 1) {
    whichOs();
    sleep(0.1);
}
output("paused", (Date.now() - wall) / 1000 - 3);
)") } },
                                    { "input", { { "gate", { { "__s3", "gate.json" } } } } },
                                })
                     .empty());
    auto const fetched = m_backend->wait_for_requests(fmt::format("method=GET&path={}", gate), 1, timeout);
    ASSERT_TRUE(fetched) << fetched.error().message;
    ASSERT_EQ(fetched->size(), 1u) << m_agent->log_text();
    test::SpawnOptions xdotool;
    xdotool.program = "/usr/bin/xdotool";
    xdotool.argv = { "xdotool", "mousemove", "400", "300" };
    test::SpawnedProcess warp(xdotool);
    EXPECT_EQ(warp.wait_for_exit(timeout), 0);
    json const received = received_completion(id);
    ASSERT_TRUE(received.is_object()) << m_agent->log_text();
    EXPECT_TRUE(received["error"].is_null()) << received.dump();
    EXPECT_GE(received["outputs"]["paused"].get<double>(), 5.0);

    EXPECT_EQ(m_agent->stop(), 0);
    EXPECT_TRUE(m_agent->logged("Mouse moved from Point(x=20, y=10) to Point(x=400, y=300), pausing execution"))
        << m_agent->log_text();
    EXPECT_TRUE(m_agent->logged("Resuming execution after pause"));
}

TEST_F(ExecutionEndToEnd, AKilledAgentLeavesNoDeviceGrabbed)
{
    ASSERT_NO_FATAL_FAILURE(start_agent({ .own_display = true, .display_screen = "800x600x24" }));
    auto const id = send_execution({
        { "scripts", { script("main.js", "move([12, 10]);\nfor (;;) { position(); sleep(0.1); }\n") } },
    });
    ASSERT_FALSE(id.empty());
    // The script's move shows that the grabs were made: probing them by grabbing while the agent makes them
    // could refuse the agent its own.
    ASSERT_TRUE(test::wait_until([] { return pointer() == std::pair { 12, 10 }; }, timeout));
    ASSERT_EQ(test::grab_status("Xvfb keyboard"), AlreadyGrabbed);
    EXPECT_EQ(test::grab_status("Xvfb mouse"), AlreadyGrabbed);
    m_agent->kill();
    for (char const* device : { "Xvfb keyboard", "Xvfb mouse" })
        EXPECT_TRUE(test::wait_until([&] { return test::grab_status(device) == Success; }, 5s)) << device;
}

TEST_F(ExecutionEndToEnd, AnExecutionKilledWithTheAgentIsReportedInterruptedAtTheNextStart)
{
    ASSERT_NO_FATAL_FAILURE(start_agent());
    std::string const id = "5b0d2f7e-3c41-4a8e-b6a9-d1e2f3a4b5c6";
    ASSERT_NO_FATAL_FAILURE(start_gated_execution(id));

    m_agent->kill();
    m_agent->start();
    EXPECT_EQ(received_completion(id),
        completion(id, "Uitvoering onderbroken: de app is gestopt tijdens de uitvoering", "InternalError"))
        << m_agent->log_text();
    EXPECT_TRUE(completions_confirmed());
    EXPECT_FALSE(fs::exists(m_agent->data_folder() / "running_executions.json"));

    // Once: the start after that, connected again, reports nothing more.
    auto const connections = [&] {
        return std::ranges::count_if(
            m_agent->log_lines(), [](json const& line) { return line["message"] == "Connected to the backend"; });
    };
    ASSERT_TRUE(test::wait_until([&] { return connections() == 2; }, timeout)) << m_agent->log_text();
    EXPECT_EQ(m_agent->stop(timeout), 0);
    m_agent->start();
    ASSERT_TRUE(test::wait_until([&] { return connections() == 3; }, timeout)) << m_agent->log_text();
    auto const again = m_backend->control("GET", fmt::format("/executions/{}/completion", id));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ((*again)["times"], 1);
    EXPECT_EQ(std::ranges::count_if(m_agent->log_lines(),
                  [&](json const& line) {
                      return line["message"]
                          == fmt::format("Execution {} ended with the app; reporting it as interrupted", id);
                  }),
        1)
        << m_agent->log_text();
}

// Acknowledged on arrival, the executions waiting behind a running one are each answered once, whether the agent
// is killed or ends at a session's end: killed, the next start answers all three as interrupted; at a clean
// exit the running one is stopped and the waiting ones answered before the connection stops, their completions
// kept for the next start when the backend didn't confirm them in time.
TEST_F(ExecutionEndToEnd, ExecutionsQueuedBehindARunningOneAreEachAnsweredOnceAfterAKillOrAnExit)
{
    struct Case {
        std::string name;
        bool killed;
    };
    for (auto const& [name, killed] : { Case { "kill -9", true }, Case { "SIGTERM", false } }) {
        SCOPED_TRACE(name);
        if (!m_agent) {
            ASSERT_NO_FATAL_FAILURE(start_agent());
        }
        std::string const running
            = killed ? "6a1e0c2d-4b5f-4e7a-8c9d-0e1f2a3b4c5d" : "7b2f1d3e-5c6a-4f8b-9d0e-1f2a3b4c5d6e";
        ASSERT_NO_FATAL_FAILURE(start_gated_execution(running));
        std::vector<std::string> queued;
        for (int index = 0; index < 2; ++index) {
            queued.push_back(send_execution({ { "scripts", { script("main.js", "output(\"ran\", true);\n") } } }));
            ASSERT_FALSE(queued.back().empty());
        }
        ASSERT_TRUE(all_acknowledged()) << m_agent->log_text();

        auto const connections = [&] {
            return std::ranges::count_if(
                m_agent->log_lines(), [](json const& line) { return line["message"] == "Connected to the backend"; });
        };
        auto const connected_before = connections();
        if (killed) {
            m_agent->kill();
        } else {
            EXPECT_EQ(m_agent->stop(timeout), 0) << m_agent->log_text();
            EXPECT_TRUE(m_agent->logged(
                fmt::format("Execution {} was still queued at the exit; reporting it as interrupted", queued[0])))
                << m_agent->log_text();
        }
        m_agent->start();
        ASSERT_TRUE(test::wait_until([&] { return connections() > connected_before; }, timeout)) << m_agent->log_text();
        json const interrupted = "Uitvoering onderbroken: de app is gestopt tijdens de uitvoering";
        for (auto const& id : queued) {
            auto const answer = m_backend->control("GET", fmt::format("/executions/{}/completion?wait=60000", id));
            ASSERT_TRUE(answer) << answer.error().message << m_agent->log_text();
            EXPECT_EQ((*answer)["data"], completion(id, interrupted, "InternalError"));
        }
        auto const first = m_backend->control("GET", fmt::format("/executions/{}/completion?wait=60000", running));
        ASSERT_TRUE(first) << first.error().message << m_agent->log_text();
        json const expected = killed
            ? completion(running, interrupted, "InternalError")
            : completion(running, "Uitvoering gestopt door gebruiker", "ExecutionStopped", { { "started", true } });
        EXPECT_EQ((*first)["data"], expected);
        ASSERT_TRUE(completions_confirmed()) << m_agent->log_text();
        EXPECT_FALSE(fs::exists(m_agent->data_folder() / "running_executions.json"));
        for (auto const& id : { running, queued[0], queued[1] })
            EXPECT_EQ(completion_message_ids(id).size(), 1U) << id;
        // The queued ones never ran, and the exit's answers are not repeated by the next start.
        for (auto const& id : queued) {
            EXPECT_FALSE(m_agent->logged(fmt::format("Ended code execution {}", id)));
            EXPECT_EQ(m_agent->logged(fmt::format("Execution {} ended with the app; reporting it as interrupted", id)),
                killed);
        }
    }
}

// A script that stores message after message reaches the bound of what an execution may store: its completion
// says so and carries what was stored before, and the link stays free for the next execution's completion.
TEST_F(ExecutionEndToEnd, AnExecutionWhoseMessagesPassTheBoundEndsWithAClearErrorAndTheNextIsAnswered)
{
    ASSERT_NO_FATAL_FAILURE(start_agent());
    auto const flooding = send_execution({
        { "scripts",
            { script("main.js",
                "const text = \"x\".repeat(1024 * 1024);\n"
                "for (let index = 0; index < 100; ++index) message(text);\n") } },
    });
    ASSERT_FALSE(flooding.empty());
    auto const next = send_execution({ { "scripts", { script("main.js", "output(\"after\", true);\n") } } });
    ASSERT_FALSE(next.empty());

    auto const flooded = received_completion(flooding);
    ASSERT_TRUE(flooded.is_object()) << m_agent->log_text();
    EXPECT_EQ(flooded["error_name"], "InternalError");
    EXPECT_TRUE(flooded["error"].get<std::string>().starts_with(
        "The outputs, messages and checklist of an execution may take at most 16777216 bytes as JSON; this message "
        "would make them "))
        << flooded["error"];
    EXPECT_EQ(flooded["messages"].size(), 15U);
    EXPECT_EQ(received_completion(next), completion(next, nullptr, nullptr, { { "after", true } }))
        << m_agent->log_text();
    EXPECT_TRUE(completions_confirmed());
}

// A completion store that can't write (a folder holding a file in its place): the execution's record goes once the
// backend confirms its completion, and the next start reports nothing more.
TEST_F(ExecutionEndToEnd, ACompletionThatCannotBeStoredIsStillReportedOnce)
{
    ASSERT_NO_FATAL_FAILURE(start_agent());
    fs::create_directories(m_agent->data_folder() / "unconfirmed_completions.json" / "blocked");
    auto const id = send_execution({ { "scripts", { script("main.js", "output(\"done\", true);\n") } } });
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(received_completion(id), completion(id, nullptr, nullptr, { { "done", true } })) << m_agent->log_text();
    ASSERT_TRUE(
        test::wait_until([&] { return !fs::exists(m_agent->data_folder() / "running_executions.json"); }, timeout))
        << m_agent->log_text();

    auto const connections = [&] {
        return std::ranges::count_if(
            m_agent->log_lines(), [](json const& line) { return line["message"] == "Connected to the backend"; });
    };
    EXPECT_EQ(m_agent->stop(timeout), 0);
    m_agent->start();
    ASSERT_TRUE(test::wait_until([&] { return connections() == 2; }, timeout)) << m_agent->log_text();
    EXPECT_FALSE(m_agent->logged(fmt::format("Execution {} ended with the app; reporting it as interrupted", id)));
    EXPECT_EQ(completion_message_ids(id).size(), 1U);
}

TEST_F(ExecutionEndToEnd, AScriptFindsTextThroughTheBackendOnceAndThenFromTheCropsAlone)
{
    ASSERT_NO_FATAL_FAILURE(start_agent({ .own_display = true, .display_screen = "640x480x24" }));
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    auto const word = test_images::noise({ 60, 24 }, 5);
    auto window = std::make_unique<test::ImageWindow>(display, 130, 140, word);
    // The backend reads the text at the window once; the crop it cuts there is all the later searches need. The
    // crop of "Kapot" is no image, so the agent must not keep it.
    auto const answers = m_backend->control("POST", "/vision/answers",
        json::array({ { { "text", "Opslaan" },
                          { "results", { { { "x", 130 }, { "y", 140 }, { "width", 60 }, { "height", 24 } } } } },
            { { "text", "Kapot" },
                { "results",
                    { { { "x", 10 }, { "y", 10 }, { "width", 8 }, { "height", 8 },
                        { "croppedImageBase64", base64_encode(std::string("GIF89a")) } } } } } }));
    ASSERT_TRUE(answers) << answers.error().message;

    auto const id = send_execution({
        { "scripts", { script("main.js", R"(output("first", imgLocateVision("Opslaan"));
output("again", imgLocateVision("Opslaan", { timeout: 0 }));
output("broken", imgLocateVisionAll("Kapot"));
)") } },
    });
    ASSERT_FALSE(id.empty());
    json const box
        = { { "centerX", 160 }, { "centerY", 152 }, { "height", 24 }, { "width", 60 }, { "x", 130 }, { "y", 140 } };
    json const data = received_completion(id);
    ASSERT_TRUE(data.is_object()) << m_agent->log_text();
    EXPECT_EQ(data["error"], nullptr) << m_agent->log_text();
    for (auto const* name : { "first", "again" }) {
        SCOPED_TRACE(name);
        json found = data["outputs"][name];
        ASSERT_TRUE(found.is_object()) << data;
        EXPECT_GT(found["confidence"].get<double>(), 0.99);
        found.erase("confidence");
        EXPECT_EQ(found, box) << "found locally, without the backend's text";
    }
    EXPECT_EQ(data["outputs"]["broken"], json::array()) << data;

    // "Opslaan" went to the backend once; "Kapot" in the round after 0.5 s and once more at its time-out.
    auto const searches = m_backend->control("GET", fmt::format("/vision/searches?executionId={}", id));
    ASSERT_TRUE(searches) << searches.error().message;
    std::vector<std::string> texts;
    for (auto const& search : (*searches)["searches"])
        texts.push_back(search["options"]["text"]);
    EXPECT_EQ(texts, (std::vector<std::string> { "Opslaan", "Kapot", "Kapot" }));
    EXPECT_EQ((*searches)["searches"][0]["options"],
        (json { { "caseInsensitive", true }, { "key", "Opslaan" }, { "regex", false },
            { "scalingFactor", (*searches)["searches"][0]["options"]["scalingFactor"] }, { "text", "Opslaan" } }));
    // The execution's entries reach the log file when the agent ends.
    EXPECT_EQ(m_agent->stop(), 0);
    EXPECT_TRUE(m_agent->logged_starting_with("A crop of imgLocateVision is not a PNG image: ")) << m_agent->log_text();
    window.reset();
    XCloseDisplay(display);
}

TEST_F(ExecutionEndToEnd, AFloodOfUnauthenticatedIpcConnectionsHoldsLittleWhileAnExecutionCompletes)
{
    ASSERT_NO_FATAL_FAILURE(start_agent());
    auto const marker = m_agent->data_folder() / "ipc.json";
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(marker); }, timeout)) << m_agent->log_text();
    auto const port = json::parse(test::read_text_file(marker)).at("port").get<std::uint16_t>();
    auto const proc = fs::path("/proc") / std::to_string(m_agent->pid());
    auto const threads_before = entries(proc / "task");
    auto const descriptors_before = entries(proc / "fd");
    std::size_t constexpr connections = 240;
    std::size_t most_threads = 0;
    std::size_t most_descriptors = 0;
    {
        IpcFlood flood(port, m_agent->pid(), connections);
        // The agent closes them as fast as they come.
        ASSERT_TRUE(test::wait_until([&] { return flood.closed_by_agent() >= connections; }, timeout));
        // Long enough for deadlines to run out while it runs.
        auto const id = send_execution({ { "scripts", { script("main.js", "sleep(8);\noutput(\"ran\", true);\n") } } });
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(received_completion(id), completion(id, nullptr, nullptr, { { "ran", true } }))
            << m_agent->log_text();
        most_threads = flood.most_threads();
        most_descriptors = flood.most_descriptors();
    }
    // The handshakes' bound of 16, and room for what the execution itself starts and opens.
    std::size_t constexpr room = 16 + 40;
    EXPECT_LE(most_threads, threads_before + room) << "threads before: " << threads_before;
    EXPECT_LE(most_descriptors, descriptors_before + room) << "descriptors before: " << descriptors_before;
    auto const lines = [&](std::string_view prefix) {
        auto const all = m_agent->log_lines();
        return std::ranges::count_if(
            all, [&](json const& line) { return line["message"].get_ref<std::string const&>().starts_with(prefix); });
    };
    // Two places log the rejections, each at most twice and then its notice.
    EXPECT_LE(lines("IPC connection rejected: "), 6) << m_agent->log_text();
    EXPECT_EQ(lines("Error accepting an IPC connection: "), 0) << m_agent->log_text();

    // A host with the key is still served.
    native_messaging::ipc::ConnectionSlot slot;
    auto const reading = native_messaging::ipc::connect(slot, marker);
    EXPECT_TRUE(reading) << reading.error().message;
}

} // namespace
} // namespace larkspire
