#include "platform/linux/gtk_single_instance.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "logs/log.h"

namespace larkspire::platform::linux {

using namespace framework;

namespace {

constexpr auto log_target = "larkspire_app_lib::framework";
constexpr std::string_view acknowledgement = "ok";
constexpr auto hand_over_deadline = std::chrono::seconds(5);
// How long a start waits for an agent that holds the lock but takes no second start: one that is still exiting,
// or one that has not begun to listen yet.
constexpr auto lock_wait = std::chrono::seconds(30);
constexpr auto lock_retry = std::chrono::milliseconds(50);
constexpr std::size_t read_size = 64 * 1024;

std::string message_of(GError* error)
{
    std::string text = error == nullptr ? std::string("unknown error") : std::string(error->message);
    g_clear_error(&error);
    return text;
}

class GtkInstanceClaim final : public InstanceClaim {
public:
    GtkInstanceClaim(int lock, std::filesystem::path socket, GSocketService* service)
        : m_lock(lock)
        , m_socket(std::move(socket))
        , m_service(service)
    {
    }
    GtkInstanceClaim(GtkInstanceClaim const&) = delete;
    GtkInstanceClaim& operator=(GtkInstanceClaim const&) = delete;
    ~GtkInstanceClaim() override
    {
        g_socket_service_stop(m_service);
        g_socket_listener_close(G_SOCKET_LISTENER(m_service));
        g_object_unref(m_service);
        // The socket goes before the lock, so that the next agent never meets a socket nobody serves.
        ::unlink(m_socket.c_str());
        ::close(m_lock);
    }

private:
    int m_lock;
    std::filesystem::path m_socket;
    GSocketService* m_service;
};

// One second start's connection, read to its end without blocking the loop.
struct Incoming {
    GSocketConnection* connection;
    std::function<void(SecondStart)> on_second_start;
    std::string message;
    std::array<char, read_size> buffer {};

    ~Incoming()
    {
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        g_object_unref(connection);
    }

    void read_more()
    {
        g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(connection)), buffer.data(), buffer.size(),
            G_PRIORITY_DEFAULT, nullptr, &Incoming::on_read, this);
    }

    static void on_read(GObject* stream, GAsyncResult* result, gpointer data)
    {
        std::unique_ptr<Incoming> incoming(static_cast<Incoming*>(data));
        GError* error = nullptr;
        auto const count = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, &error);
        if (count < 0) {
            LOG_WARNING(log_target, "Failed to read the command line of a second start: {}", message_of(error));
            return;
        }
        if (count > 0) {
            incoming->message.append(incoming->buffer.data(), static_cast<std::size_t>(count));
            if (incoming->message.size() > max_second_start_size) {
                LOG_WARNING(log_target, "Dropped a second start: its command line is longer than {} bytes",
                    max_second_start_size);
                return;
            }
            incoming.release()->read_more();
            return;
        }
        auto start = decode_second_start(incoming->message);
        if (!start) {
            LOG_WARNING(log_target, "Dropped a second start: {}", start.error().message);
            return;
        }
        g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(incoming->connection)),
            acknowledgement.data(), acknowledgement.size(), nullptr, nullptr, nullptr);
        auto on_second_start = incoming->on_second_start;
        incoming.reset();
        on_second_start(std::move(*start));
    }
};

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data)
{
    auto const& on_second_start = *static_cast<std::function<void(SecondStart)>*>(data);
    GError* error = nullptr;
    GCredentials* credentials = g_socket_get_credentials(g_socket_connection_get_socket(connection), &error);
    uid_t const peer
        = credentials == nullptr ? static_cast<uid_t>(-1) : g_credentials_get_unix_user(credentials, &error);
    if (credentials != nullptr)
        g_object_unref(credentials);
    if (peer != ::getuid()) {
        // Only this user's own starts may bring a command line.
        LOG_WARNING(log_target, "Refused a second start from another user ({})",
            error == nullptr ? fmt::format("uid {}", peer) : message_of(error));
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        return TRUE;
    }
    auto* incoming = new Incoming {
        .connection = G_SOCKET_CONNECTION(g_object_ref(connection)), .on_second_start = on_second_start, .message = {}
    };
    incoming->read_more();
    return TRUE;
}

// Writes the command line to the first agent and waits, at most hand_over_deadline, for its acknowledgement.
Result<> hand_over(std::filesystem::path const& socket, SecondStart const& start)
{
    constexpr auto action = "hand the command line to the running agent";
    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_timeout(client, static_cast<guint>(hand_over_deadline.count()));
    GSocketAddress* address = g_unix_socket_address_new(socket.c_str());
    GError* connect_error = nullptr;
    GSocketConnection* connection
        = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, &connect_error);
    g_object_unref(address);
    g_object_unref(client);
    if (connection == nullptr)
        return failure(action, message_of(connect_error));

    auto const message = encode_second_start(start);
    GError* error = nullptr;
    std::string answer;
    if (g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)), message.data(),
            message.size(), nullptr, nullptr, &error)
        && g_socket_shutdown(g_socket_connection_get_socket(connection), FALSE, TRUE, &error)) {
        std::array<char, 16> buffer {};
        for (;;) {
            auto const count = g_input_stream_read(
                g_io_stream_get_input_stream(G_IO_STREAM(connection)), buffer.data(), buffer.size(), nullptr, &error);
            if (count <= 0)
                break;
            answer.append(buffer.data(), static_cast<std::size_t>(count));
        }
    }
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
    if (error != nullptr)
        return failure(action, message_of(error));
    if (answer != acknowledgement)
        return failure(action, "it did not acknowledge it");
    return {};
}

} // namespace

Result<InstanceOutcome> claim_gtk_instance(
    std::filesystem::path const& folder, SecondStart const& start, std::function<void(SecondStart)> on_second_start)
{
    constexpr auto action = "make sure that only one agent runs";
    auto const socket = folder / instance_socket_name;
    if (socket.native().size() >= sizeof(sockaddr_un::sun_path))
        return failure(action, fmt::format("the socket's path {} is too long", socket.native()));
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
        return errno_failure(fmt::format("create {}", folder.native()));

    auto const lock_path = folder / instance_lock_name;
    int const lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0)
        return errno_failure(fmt::format("open {}", lock_path.native()));
    // The lock's holder takes this start's command line, or is on its way out (or not yet listening): then the
    // lock is waited for, a while, so that a start right after an exit or a restart doesn't fail.
    auto const give_up = std::chrono::steady_clock::now() + lock_wait;
    bool waiting = false;
    while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        int const code = errno;
        if (code != EWOULDBLOCK) {
            ::close(lock);
            return errno_failure(fmt::format("lock {}", lock_path.native()), code);
        }
        auto handed = hand_over(socket, start);
        if (handed) {
            ::close(lock);
            return HandedOver {};
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            ::close(lock);
            return failure(action,
                fmt::format("the agent that holds {} neither took this start nor ended within {} seconds: {}",
                    lock_path.native(), lock_wait.count(), handed.error().message));
        }
        if (!std::exchange(waiting, true))
            LOG_INFO(log_target, "Waiting for the running agent to end: {}", handed.error().message);
        std::this_thread::sleep_for(lock_retry);
    }

    // A socket left by an agent that ended without cleaning up.
    ::unlink(socket.c_str());
    GSocketService* service = g_socket_service_new();
    GSocketAddress* address = g_unix_socket_address_new(socket.c_str());
    GError* error = nullptr;
    bool const listening = g_socket_listener_add_address(
        G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
    g_object_unref(address);
    if (!listening || ::chmod(socket.c_str(), 0600) != 0) {
        auto const cause = listening ? std::string(std::strerror(errno)) : message_of(error);
        g_object_unref(service);
        ::unlink(socket.c_str());
        ::close(lock);
        return failure(fmt::format("listen on {}", socket.native()), cause);
    }
    auto* callback = new std::function<void(SecondStart)>(std::move(on_second_start));
    g_signal_connect_data(
        service, "incoming", G_CALLBACK(on_incoming), callback,
        [](gpointer data, GClosure*) { delete static_cast<std::function<void(SecondStart)>*>(data); },
        static_cast<GConnectFlags>(0));
    g_socket_service_start(service);
    return std::unique_ptr<InstanceClaim>(std::make_unique<GtkInstanceClaim>(lock, socket, service));
}

} // namespace larkspire::platform::linux
