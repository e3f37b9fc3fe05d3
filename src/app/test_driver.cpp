#include "app/test_driver.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "app/handlers.h"
#include "base/json.h"
#include "base/thread.h"
#include "base/try.h"
#include "framework/app_frame.h"
#include "framework/bridge.h"
#include "logs/log.h"

namespace larkspire::app {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;

namespace {

constexpr auto log_target = "larkspire_app_lib::test_driver";

// Answers come from the event loop and the runtime; they reach the driver's thread through this, and only while
// the driver lives.
struct Gate {
    std::mutex mutex;
    asio::io_context* io = nullptr;

    template <typename Work> void post(Work work)
    {
        std::lock_guard lock(mutex);
        if (io != nullptr)
            asio::post(*io, std::move(work));
    }
    void close()
    {
        std::lock_guard lock(mutex);
        io = nullptr;
    }
};

struct CommandRequest {
    std::string window;
    std::string command;
    nlohmann::json arguments;
};
struct MenuRequest {
    std::string item_id;
};
using Request = std::variant<CommandRequest, MenuRequest>;

Result<Request> read_request(std::string_view line)
{
    constexpr auto action = "read the test driver's request";
    auto value = TRY(context(json::parse(line), action));
    if (!value.is_object())
        return failure(action, "it is not an object");
    auto text_member = [&](char const* name) -> std::optional<std::string> {
        auto const found = value.find(name);
        if (found == value.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    };
    if (value.contains("menu")) {
        auto item = text_member("menu");
        if (!item || value.size() != 1)
            return failure(action, "a menu request is {\"menu\": text} alone");
        return Request(MenuRequest { .item_id = std::move(*item) });
    }
    for (auto const& [name, member] : value.items()) {
        if (name != "window" && name != "command" && name != "args")
            return failure(action, fmt::format("it has the unknown member \"{}\"", name));
    }
    auto window = text_member("window");
    auto command = text_member("command");
    if (!window || !command)
        return failure(action, "it lacks the text \"window\" or \"command\"");
    CommandRequest request {
        .window = std::move(*window), .command = std::move(*command), .arguments = nlohmann::json::object()
    };
    if (auto const arguments = value.find("args"); arguments != value.end() && !arguments->is_null()) {
        if (!arguments->is_object())
            return failure(action, "\"args\" is not an object");
        request.arguments = std::move(*arguments);
    }
    return Request(std::move(request));
}

} // namespace

class Session;

struct TestDriver::State {
    std::filesystem::path path;
    TestDriverCalls calls;
    asio::io_context io;
    Protocol::acceptor acceptor { io };
    asio::steady_timer accept_pause { io };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    // Driver thread only. A connection waiting for an answer has no operation pending, so it is kept here.
    std::map<Session*, std::shared_ptr<Session>> sessions;
    NamedThread thread; // Last: it stops before the members it uses go.

    void accept_next();
};

// One connection: a line is read, answered, then the next is read.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(TestDriver::State& driver, Protocol::socket socket)
        : m_driver(driver)
        , m_socket(std::move(socket))
    {
    }

    void read_next()
    {
        asio::async_read_until(m_socket, m_buffer, '\n',
            [self = shared_from_this()](boost::system::error_code const& error, std::size_t size) {
                if (error == asio::error::not_found) {
                    self->answer(
                        std::unexpected(fmt::format("The request is longer than {} bytes", framework::max_call_size)),
                        /* then_close */ true);
                    return;
                }
                if (error) {
                    self->close();
                    return;
                }
                std::string line(asio::buffers_begin(self->m_buffer.data()),
                    asio::buffers_begin(self->m_buffer.data()) + static_cast<std::ptrdiff_t>(size - 1));
                self->m_buffer.consume(size);
                self->on_line(line);
            });
    }

    void close()
    {
        boost::system::error_code ignored;
        m_socket.close(ignored);
        m_driver.sessions.erase(this);
    }

private:
    void on_line(std::string_view line)
    {
        auto request = read_request(line);
        if (!request) {
            answer(std::unexpected(request.error().message), false);
            return;
        }
        std::weak_ptr<Session> weak = weak_from_this();
        auto gate = m_driver.gate;
        if (auto* menu = std::get_if<MenuRequest>(&*request)) {
            LOG_INFO(log_target, "Test driver: the menu item {}", menu->item_id);
            m_driver.calls.menu(std::move(menu->item_id), [gate, weak] {
                gate->post([weak] {
                    if (auto self = weak.lock())
                        self->answer(nlohmann::ordered_json(nullptr), false);
                });
            });
            return;
        }
        auto& call = std::get<CommandRequest>(*request);
        LOG_INFO(log_target, "Test driver: the command {} in the window {}", call.command, call.window);
        m_driver.calls.invoke(framework::Invoke {
            .command = std::move(call.command),
            .arguments = std::move(call.arguments),
            .window_label = std::move(call.window),
            .reply =
                [gate, weak](std::expected<nlohmann::ordered_json, std::string> answer) {
                    gate->post([weak, answer = std::move(answer)] {
                        if (auto self = weak.lock())
                            self->answer(answer, false);
                    });
                },
        });
    }

    void answer(std::expected<nlohmann::ordered_json, std::string> const& reply, bool then_close)
    {
        m_out = framework::bridge_reply(reply) + "\n";
        asio::async_write(m_socket, asio::buffer(m_out),
            [self = shared_from_this(), then_close](boost::system::error_code const& error, std::size_t) {
                if (error || then_close)
                    self->close();
                else
                    self->read_next();
            });
    }

    TestDriver::State& m_driver;
    Protocol::socket m_socket;
    asio::streambuf m_buffer { framework::max_call_size + 1 };
    std::string m_out;
};

void TestDriver::State::accept_next()
{
    acceptor.async_accept([this](boost::system::error_code const& error, Protocol::socket socket) {
        if (error == asio::error::operation_aborted)
            return;
        if (error) {
            // Out of descriptors, say: try again a little later instead of spinning.
            LOG_WARNING(log_target, "The test driver failed to accept a connection: {}", error.message());
            accept_pause.expires_after(std::chrono::seconds(1));
            accept_pause.async_wait([this](boost::system::error_code const& waited) {
                if (!waited)
                    accept_next();
            });
            return;
        }
        ucred peer {};
        socklen_t size = sizeof peer;
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0
            || peer.uid != ::getuid()) {
            // The socket's mode keeps others out; this holds even if its folder or mode were wrong.
            LOG_WARNING(log_target, "The test driver refused a connection of another user (uid {})", peer.uid);
            boost::system::error_code ignored;
            socket.close(ignored);
        } else {
            auto session = std::make_shared<Session>(*this, std::move(socket));
            sessions.emplace(session.get(), session);
            session->read_next();
        }
        accept_next();
    });
}

TestDriver::TestDriver(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

TestDriver::~TestDriver()
{
    m_state->gate->close();
    m_state->io.stop();
    if (m_state->thread.joinable())
        m_state->thread.join();
    for (auto& [_, session] : std::map(m_state->sessions))
        session->close();
    boost::system::error_code ignored;
    m_state->acceptor.close(ignored);
    std::error_code removed;
    std::filesystem::remove(m_state->path, removed);
}

Result<std::unique_ptr<TestDriver>> TestDriver::listen(std::filesystem::path socket, TestDriverCalls calls)
{
    auto const action = fmt::format("listen for the test driver on {}", socket.string());
    if (socket.native().size() >= sizeof(sockaddr_un::sun_path))
        return failure(action, "the path is too long for a socket");
    std::error_code code;
    auto const existing = std::filesystem::symlink_status(socket, code);
    if (std::filesystem::exists(existing)) {
        if (!std::filesystem::is_socket(existing))
            return failure(action, "something other than a socket is there");
        // A socket left by an agent that ended without cleaning up.
        std::filesystem::remove(socket, code);
    }

    auto state = std::make_unique<State>();
    state->path = socket;
    state->calls = std::move(calls);
    boost::system::error_code error;
    if (state->acceptor.open(Protocol(), error) || state->acceptor.bind(Protocol::endpoint(socket.native()), error))
        return failure(action, error.message());
    std::filesystem::permissions(socket, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace, code);
    if (code || state->acceptor.listen(asio::socket_base::max_listen_connections, error)) {
        auto const cause = code ? code.message() : error.message();
        std::filesystem::remove(socket, code);
        return failure(action, cause);
    }
    state->gate->io = &state->io;
    state->accept_next();
    auto* running = state.get();
    auto thread = NamedThread::start("test driver", [running](std::stop_token stop) {
        std::stop_callback on_stop(stop, [running] { running->io.stop(); });
        running->io.run();
    });
    if (!thread) {
        std::filesystem::remove(socket, code);
        return std::unexpected(thread.error());
    }
    state->thread = std::move(*thread);
    return std::unique_ptr<TestDriver>(new TestDriver(std::move(state)));
}

namespace {

// Managed state of the application.
struct ManagedTestDriver {
    std::unique_ptr<TestDriver> driver;
};

} // namespace

void start_test_driver(AppHandle const& app)
{
    char const* path = std::getenv(test_driver_variable.data());
    if (path == nullptr || *path == '\0')
        return;
    // The frame, not a handle: a handle kept in the application's own state would keep it alive forever.
    framework::AppFrame* frame = framework::frame_of(app);
    if (frame == nullptr) {
        LOG_ERROR(log_target, "Failed to start the test driver: the application has no frame");
        return;
    }
    // Both run the request on the event loop, where a page's call and a menu event run too.
    TestDriverCalls calls {
        .invoke =
            [frame](framework::Invoke invoke) {
                frame->post(
                    [frame, invoke = std::move(invoke)]() mutable { invoke_handler(frame->app(), std::move(invoke)); });
            },
        .menu =
            [frame](std::string item_id, std::function<void()> done) {
                frame->post([frame, item_id = std::move(item_id), done = std::move(done)] {
                    on_menu_event(frame->app(), item_id);
                    done();
                });
            },
    };
    auto driver = TestDriver::listen(path, std::move(calls));
    if (!driver) {
        LOG_ERROR(log_target, "{}", driver.error().message);
        return;
    }
    LOG_INFO(log_target, "The test driver listens on {}", path);
    app.manage<ManagedTestDriver>(std::move(*driver));
}

} // namespace larkspire::app
