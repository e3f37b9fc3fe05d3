// The agent's IPC listener: the loopback port that native-messaging hosts connect to, the list of connected
// extensions (through a host or the localhost bridge) as clients, the messages they send on their own, and the
// requests that wait for a client's reply.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"
#include "base/thread.h"
#include "native_messaging/browser_type.h"
#include "native_messaging/handshake.h"
#include "native_messaging/ipc_wire.h"
#include "platform/folders.h"
#include "platform/loopback.h"

namespace larkspire::native_messaging {

struct SendOutcome {
    enum class Kind { Sent, Closed, Failed };
    Kind kind = Kind::Sent;
    std::string error; // Failed only: why the message was refused; the client stays connected.
};

// One connected extension.
class IpcClient {
public:
    // The bridge's queue towards its WebSocket; false once its receiving end is gone.
    using LocalhostSender = std::function<bool(Message)>;

    explicit IpcClient(platform::LoopbackConnection write_side);
    explicit IpcClient(LocalhostSender);

    std::string const& id() const { return m_id; }
    bool is_ipc() const { return m_connection.has_value(); }
    bool connected() const { return m_connected.load(); }
    std::optional<BrowserType> browser_type() const;
    std::optional<std::string> extension_version() const;
    void set_identity(BrowserType, std::optional<std::string> version);

    SendOutcome send(Message const&);
    // Final: marks the client not connected and ends its IPC connection in both directions.
    void close();

private:
    std::string m_id;
    std::mutex m_write_mutex;
    std::optional<platform::LoopbackConnection> m_connection;
    LocalhostSender m_localhost;
    mutable std::mutex m_type_mutex;
    std::optional<BrowserType> m_browser_type;
    mutable std::mutex m_version_mutex;
    std::optional<std::string> m_extension_version;
    std::atomic<bool> m_connected { true };
};

struct BrowserClientError {
    enum class Kind { NoClient, MultipleClients, SendFailed, NoResponse, ExtensionError };
    Kind kind;
    std::string text; // The variant's whole text.
    friend bool operator==(BrowserClientError const&, BrowserClientError const&) = default;
};

using Reply = std::expected<Message, BrowserClientError>;
using Timeout = std::chrono::duration<double>;

class IpcListener {
public:
    explicit IpcListener(ListenerKey key);

    ListenerKey const& key() const { return m_key; }
    std::chrono::steady_clock::time_point started() const { return m_started; }

    // Registers the IPC client of a connection that passed the handshake.
    std::shared_ptr<IpcClient> add_ipc_client(platform::LoopbackConnection write_side);
    std::shared_ptr<IpcClient> add_localhost_client(IpcClient::LocalhostSender);
    void remove_client(std::shared_ptr<IpcClient> const&);
    std::vector<std::shared_ptr<IpcClient>> connected_clients() const;
    void log_connections() const;

    // Every Message a client sends: a reply to a request of this client, else by type.
    void handle_message(std::shared_ptr<IpcClient> const&, Message);
    // The connection loop of an IPC connection after its handshake; removes the client at its end.
    void serve_connection(platform::LoopbackConnection);

    // To the one identified connected client of the type.
    Reply request(BrowserType, std::string type, Json data, Timeout);
    // `message` must be new; only a reply of `client` answers it.
    Reply send_and_wait(std::shared_ptr<IpcClient> const& client, Message const& message, Timeout);
    // Each client its own request, all at once; results in the clients' order.
    std::vector<std::pair<std::shared_ptr<IpcClient>, Reply>> send_to_all_and_wait(
        std::vector<std::shared_ptr<IpcClient>> const& clients, std::string const& type, Json const& data, Timeout);
    // The version of the first connected client of the type.
    std::optional<std::string> extension_version(BrowserType) const;

    // The execution whose log records the hosts keep in memory; a host that starts meanwhile is told of it.
    void set_execution_id(std::optional<std::string>);
    // Sets the execution and tells every connected host ("memory_logs_start"), holding the execution's lock.
    void start_host_logs(std::string const& execution_id);
    void on_host_started(std::shared_ptr<IpcClient> const&);

    std::size_t pending_count() const;

private:
    struct ReplySlot {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<Message> reply;
    };
    struct Pending {
        std::shared_ptr<ReplySlot> slot;
        IpcClient const* asked;
    };
    std::shared_ptr<IpcClient> add_client(std::shared_ptr<IpcClient>, fmt::format_string<std::string const&> notice);
    void identify(std::shared_ptr<IpcClient> const&, Json const& data);

    ListenerKey m_key;
    std::chrono::steady_clock::time_point m_started;
    mutable std::mutex m_execution_mutex;
    std::optional<std::string> m_execution_id;
    mutable std::mutex m_clients_mutex;
    std::vector<std::shared_ptr<IpcClient>> m_clients;
    mutable std::mutex m_pending_mutex;
    std::map<std::string, Pending, std::less<>> m_pending;
};

// Starts a thread that runs `body` and is never joined; the error says why it could not start.
using StartThread = std::function<Result<>(std::function<void()> body)>;

namespace listener {

// What an unauthenticated peer may hold of the listener.
struct AcceptLimits {
    // Connections in their handshake at once; one more is closed at the accept.
    std::size_t handshakes = 16;
    // From the accept to the end of the handshake.
    std::chrono::milliseconds handshake_deadline = ipc::handshake_deadline;
    // After a failed accept (no descriptors left, say), before the next one.
    std::chrono::milliseconds accept_pause = std::chrono::milliseconds(100);
};

// Accepts connections without end; each runs its handshake and connection loop on a thread of its own. A
// connection whose thread can't start is logged and closed, and accepting goes on.
[[noreturn]] void accept_loop(
    platform::LoopbackListener, std::shared_ptr<IpcListener>, StartThread = start_detached_thread, AcceptLimits = {});

// The agent's start: binds the loopback port, draws the key, starts the thread "ipc listener", and then writes the
// marker and puts the listener into the process-wide slot, so that no marker names a port without its thread.
// Failures are logged; the agent then has no listener and no marker.
void start(platform::Folders const&, StartThread = start_detached_thread);

// The listener in the process-wide slot, once one has started.
std::shared_ptr<IpcListener> running();
// Sets the slot once; a second listener is dropped (false).
bool set_running(std::shared_ptr<IpcListener>);

} // namespace listener

namespace ipc {

// The marker through ipc.tmp and a rename, in the 0700 application data folder.
Result<> write_marker(platform::Folders const&, std::uint16_t port, ListenerKey const&);
// At exit: removes ipc.json when it still holds this key; a marker of another agent stays.
void remove_own_marker(platform::Folders const&, ListenerKey const&);

} // namespace ipc

namespace host {

// The answer to an extension's ping, shared by the host and the bridge.
Json pong_reply(std::string_view text, bool main_app_connected);

} // namespace host

} // namespace larkspire::native_messaging
