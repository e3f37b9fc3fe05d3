#include "native_messaging/listener.h"

#include <cmath>
#include <future>
#include <source_location>
#include <thread>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/random.h"
#include "base/thread.h"
#include "logs/log.h"
#include "logs/throttle_sites.h"
#include "native_messaging/handshake.h"
#include "platform/private_file.h"

namespace larkspire::native_messaging {

namespace {

constexpr char target[] = "larkspire_app_lib::native_messaging::listener";

std::string debug_option(std::optional<std::string> const& text)
{
    return text ? fmt::format("Some({})", debug_quoted(*text)) : "None";
}

std::string seconds_text(Timeout timeout)
{
    return json::shortest_double(timeout.count());
}

Json timestamp_value(double timestamp)
{
    return std::isfinite(timestamp) ? Json(timestamp) : Json();
}

// A reply whose `data` reports an error is a failure.
Reply checked_reply(Message reply)
{
    if (reply.data.is_object()) {
        auto const error = reply.data.find("error");
        if (error != reply.data.end() && !error->is_null() && *error != Json(false) && *error != Json("")) {
            auto text = error->is_string() ? error->get<std::string>() : json::dump(*error);
            return std::unexpected(BrowserClientError { BrowserClientError::Kind::ExtensionError, std::move(text) });
        }
    }
    return reply;
}

std::shared_ptr<IpcListener>& slot()
{
    static std::shared_ptr<IpcListener> listener;
    return listener;
}
std::mutex slot_mutex;

} // namespace

IpcClient::IpcClient(platform::LoopbackConnection write_side)
    : m_id(uuid_v4())
    , m_connection(std::move(write_side))
{
}

IpcClient::IpcClient(LocalhostSender sender)
    : m_id(uuid_v4())
    , m_localhost(std::move(sender))
{
}

std::optional<BrowserType> IpcClient::browser_type() const
{
    std::lock_guard lock(m_type_mutex);
    return m_browser_type;
}

std::optional<std::string> IpcClient::extension_version() const
{
    std::lock_guard lock(m_version_mutex);
    return m_extension_version;
}

void IpcClient::set_identity(BrowserType type, std::optional<std::string> version)
{
    {
        std::lock_guard lock(m_type_mutex);
        m_browser_type = type;
    }
    std::lock_guard lock(m_version_mutex);
    m_extension_version = std::move(version);
}

SendOutcome IpcClient::send(Message const& message)
{
    if (!connected())
        return { SendOutcome::Kind::Closed, {} };
    IoResult<> written;
    if (m_connection) {
        std::lock_guard lock(m_write_mutex);
        written = ipc::write_message_frame(*m_connection, message);
    } else if (!m_localhost(message)) {
        written = io_error(IoErrorKind::Other, "the bridge connection is gone");
    }
    if (written)
        return { SendOutcome::Kind::Sent, {} };
    if (written.error().kind == IoErrorKind::InvalidInput) {
        LOG_ERROR(target, "IPC message {} {} not sent to connection {}: {}", message.type, message.id, m_id,
            written.error().message);
        return { SendOutcome::Kind::Failed, written.error().message };
    }
    LOG_DEBUG(target, "IPC connection {} closed during send", m_id);
    m_connected.store(false);
    return { SendOutcome::Kind::Closed, {} };
}

void IpcClient::close()
{
    m_connected.store(false);
    if (m_connection) {
        std::lock_guard lock(m_write_mutex);
        m_connection->shutdown();
    }
}

IpcListener::IpcListener(ListenerKey key)
    : m_key(key)
    , m_started(std::chrono::steady_clock::now())
{
}

std::shared_ptr<IpcClient> IpcListener::add_ipc_client(platform::LoopbackConnection write_side)
{
    return add_client(std::make_shared<IpcClient>(std::move(write_side)), "New IPC client connection {}");
}

std::shared_ptr<IpcClient> IpcListener::add_localhost_client(IpcClient::LocalhostSender sender)
{
    return add_client(std::make_shared<IpcClient>(std::move(sender)), "New localhost connection {}");
}

std::shared_ptr<IpcClient> IpcListener::add_client(
    std::shared_ptr<IpcClient> client, fmt::format_string<std::string const&> notice)
{
    LOG_INFO(target, notice, client->id());
    std::lock_guard lock(m_clients_mutex);
    m_clients.push_back(client);
    return client;
}

void IpcListener::remove_client(std::shared_ptr<IpcClient> const& client)
{
    client->close();
    {
        std::lock_guard lock(m_clients_mutex);
        std::erase(m_clients, client);
    }
    LOG_INFO(target, "IPC client connection {} disconnected", client->id());
    log_connections();
}

std::vector<std::shared_ptr<IpcClient>> IpcListener::connected_clients() const
{
    std::lock_guard lock(m_clients_mutex);
    std::vector<std::shared_ptr<IpcClient>> connected;
    for (auto const& client : m_clients) {
        if (client->connected())
            connected.push_back(client);
    }
    return connected;
}

void IpcListener::log_connections() const
{
    std::string items;
    {
        std::lock_guard lock(m_clients_mutex);
        for (auto const& client : m_clients) {
            auto const type = client->browser_type();
            if (!items.empty())
                items += ", ";
            items += fmt::format("{}={} v{}({})", client->id(), type ? upper_name(*type) : "Unknown",
                client->extension_version().value_or("unknown"), client->connected() ? "connected" : "not connected");
        }
    }
    LOG_DEBUG(target, "Current IPC client connections: {}", items);
}

void IpcListener::handle_message(std::shared_ptr<IpcClient> const& client, Message message)
{
    if (message.type == "end_session_response" || message.type == "memory_logs_end_response")
        LOG_DEBUG(
            target, "Received IPC message {} {} from client connection {}", message.type, message.id, client->id());
    else
        LOG_DEBUG(target, "Received IPC message from client connection {}: {}", client->id(), message.debug_text());

    if (message.response_to) {
        std::shared_ptr<ReplySlot> waiting;
        {
            std::lock_guard lock(m_pending_mutex);
            auto const found = m_pending.find(*message.response_to);
            // Only the client that was asked may answer: another one's reply must not stand in for it.
            if (found != m_pending.end() && found->second.asked == client.get()) {
                waiting = found->second.slot;
                m_pending.erase(found);
            }
        }
        if (waiting) {
            std::lock_guard lock(waiting->mutex);
            waiting->reply = std::move(message);
            waiting->ready.notify_all();
            return;
        }
    }

    if (message.type == "identify") {
        identify(client, message.data);
    } else if (message.type == "bridge_status") {
        std::optional<std::string> status;
        if (message.data.is_object()) {
            if (auto found = message.data.find("status"); found != message.data.end() && found->is_string())
                status = found->get<std::string>();
        }
        LOG_DEBUG(target, "Native messaging bridge status: {}", debug_option(status));
        if (status == "started")
            on_host_started(client);
        else if (status == "stopping")
            remove_client(client);
    } else if (message.type == "extension_ping") {
        LOG_DEBUG(target, "Received extension ping: {}", json::dump(message.data));
        std::string text = "ping";
        if (message.data.is_object()) {
            if (auto found = message.data.find("text"); found != message.data.end() && found->is_string())
                text = found->get<std::string>();
        }
        auto reply = Message::create("extension_ping_response",
            Json { { "main_app_status", "running" },
                { "text", fmt::format("Response from main app. Received: {}", text) },
                { "timestamp", timestamp_value(message.timestamp) } });
        reply.response_to = message.id;
        (void)client->send(reply);
    } else {
        LOG_WARNING(target, "No handler for message type: {} and response_to: {}", message.type,
            debug_option(message.response_to));
    }
}

void IpcListener::identify(std::shared_ptr<IpcClient> const& client, Json const& data)
{
    std::string name;
    std::optional<std::string> version;
    if (data.is_object()) {
        auto const pointer = Json::json_pointer("/browser/name");
        if (data.contains(pointer) && data.at(pointer).is_string())
            name = data.at(pointer).get<std::string>();
        if (auto found = data.find("extensionVersion"); found != data.end() && found->is_string())
            version = found->get<std::string>();
    }
    auto const type = browser_type_from_name(name);
    if (!type) {
        LOG_ERROR(target, "Unknown browser name: {}", name);
        return;
    }
    client->set_identity(*type, version);
    LOG_INFO(target, "Client {} identified as {} (extension version: {})", client->id(), upper_name(*type),
        version.value_or("None"));
    std::vector<std::shared_ptr<IpcClient>> replaced;
    {
        std::lock_guard lock(m_clients_mutex);
        for (auto const& other : m_clients) {
            if (other != client && other->browser_type() == type)
                replaced.push_back(other);
        }
    }
    for (auto const& old : replaced) {
        LOG_INFO(
            target, "Removing old connection {} for {}, replaced by {}", old->id(), upper_name(*type), client->id());
        old->close();
        std::lock_guard lock(m_clients_mutex);
        std::erase(m_clients, old);
    }
    log_connections();
}

void IpcListener::serve_connection(platform::LoopbackConnection connection)
{
    auto write_side = connection.duplicate();
    if (!write_side) {
        LOG_ERROR(target, "IPC connection could not be used: {}", write_side.error().message);
        return;
    }
    auto const client = add_ipc_client(std::move(*write_side));
    while (true) {
        auto frame = ipc::read_frame(connection, ipc::message_frame_limit);
        if (!frame) {
            if (client->connected())
                LOG_DEBUG(target, "IPC connection {} ended: {}", client->id(), frame.error().message);
            break;
        }
        if (!*frame)
            break;
        auto message = Message::read(std::move(**frame));
        if (!message) {
            LOG_ERROR(target, "Invalid IPC message from {}: {}", client->id(), message.error().message);
            continue;
        }
        handle_message(client, std::move(*message));
    }
    remove_client(client);
}

Reply IpcListener::request(BrowserType type, std::string message_type, Json data, Timeout timeout)
{
    std::vector<std::shared_ptr<IpcClient>> matching;
    for (auto const& client : connected_clients()) {
        if (client->browser_type() == type)
            matching.push_back(client);
    }
    if (matching.empty())
        return std::unexpected(BrowserClientError {
            BrowserClientError::Kind::NoClient, fmt::format("No client found for browser type {}", upper_name(type)) });
    if (matching.size() > 1) {
        std::string ids;
        for (auto const& client : matching)
            ids += fmt::format("{}\"{}\"", ids.empty() ? "" : ", ", client->id());
        return std::unexpected(BrowserClientError { BrowserClientError::Kind::MultipleClients,
            fmt::format("Multiple clients found for browser type {}: [{}]", upper_name(type), ids) });
    }
    auto const message = Message::create(std::move(message_type), std::move(data));
    LOG_DEBUG(target, "Sending message {} to {} client {} and waiting {} seconds for response", message.id,
        upper_name(type), matching.front()->id(), seconds_text(timeout));
    return send_and_wait(matching.front(), message, timeout);
}

Reply IpcListener::send_and_wait(std::shared_ptr<IpcClient> const& client, Message const& message, Timeout timeout)
{
    auto const waiting = std::make_shared<ReplySlot>();
    {
        std::lock_guard lock(m_pending_mutex);
        m_pending.insert_or_assign(message.id, Pending { waiting, client.get() });
    }
    auto const outcome = client->send(message);
    std::optional<Message> reply;
    std::optional<BrowserClientError> error;
    if (outcome.kind == SendOutcome::Kind::Closed) {
        error = BrowserClientError { BrowserClientError::Kind::NoResponse, "No response" };
    } else if (outcome.kind == SendOutcome::Kind::Failed) {
        error = BrowserClientError { BrowserClientError::Kind::SendFailed,
            fmt::format("Can't send {} to the browser: {}. Base64 makes a file a third larger, so an upload can be "
                        "about 150 MB.",
                message.type, outcome.error) };
    } else {
        std::unique_lock lock(waiting->mutex);
        auto const has_reply = [&] { return waiting->reply.has_value(); };
        // A time-out too large for the clock waits without end.
        if (timeout > std::chrono::hours(24 * 365 * 100))
            waiting->ready.wait(lock, has_reply);
        else
            waiting->ready.wait_for(lock, timeout, has_reply);
        reply = std::move(waiting->reply);
    }
    {
        std::lock_guard lock(m_pending_mutex);
        m_pending.erase(message.id);
    }
    if (error)
        return std::unexpected(std::move(*error));
    if (!reply) {
        LOG_WARNING(target, "Timeout after {} seconds waiting for response to {} {}", seconds_text(timeout),
            message.type, message.id);
        return std::unexpected(BrowserClientError { BrowserClientError::Kind::NoResponse, "No response" });
    }
    return checked_reply(std::move(*reply));
}

std::vector<std::pair<std::shared_ptr<IpcClient>, Reply>> IpcListener::send_to_all_and_wait(
    std::vector<std::shared_ptr<IpcClient>> const& clients, std::string const& type, Json const& data, Timeout timeout)
{
    std::vector<std::optional<Reply>> replies(clients.size());
    {
        std::vector<std::jthread> threads;
        for (std::size_t index = 0; index < clients.size(); ++index) {
            threads.emplace_back(
                [&, index] { replies[index] = send_and_wait(clients[index], Message::create(type, data), timeout); });
        }
    }
    std::vector<std::pair<std::shared_ptr<IpcClient>, Reply>> results;
    for (std::size_t index = 0; index < clients.size(); ++index)
        results.emplace_back(clients[index], std::move(*replies[index]));
    return results;
}

std::optional<std::string> IpcListener::extension_version(BrowserType type) const
{
    for (auto const& client : connected_clients()) {
        if (client->browser_type() == type)
            return client->extension_version();
    }
    return std::nullopt;
}

void IpcListener::set_execution_id(std::optional<std::string> id)
{
    std::lock_guard lock(m_execution_mutex);
    m_execution_id = std::move(id);
}

void IpcListener::start_host_logs(std::string const& execution_id)
{
    std::lock_guard lock(m_execution_mutex);
    m_execution_id = execution_id;
    auto const message = Message::create("memory_logs_start", Json { { "execution_id", execution_id } });
    for (auto const& client : connected_clients()) {
        if (client->is_ipc())
            (void)client->send(message);
    }
}

void IpcListener::on_host_started(std::shared_ptr<IpcClient> const& client)
{
    std::lock_guard lock(m_execution_mutex);
    if (client->is_ipc() && m_execution_id)
        (void)client->send(Message::create("memory_logs_start", Json { { "execution_id", *m_execution_id } }));
}

std::size_t IpcListener::pending_count() const
{
    std::lock_guard lock(m_pending_mutex);
    return m_pending.size();
}

void listener::accept_loop(platform::LoopbackListener socket, std::shared_ptr<IpcListener> listener,
    StartThread start_thread, AcceptLimits limits)
{
    // The varying part of each line goes in the suffix, so that a flood of them is held to a few lines.
    auto const rejected = [](std::string_view reason, std::source_location location) {
        logs::log_throttled(logs::sites::ipc_rejections, location, "IPC connection rejected:", reason);
    };
    auto const failed = [](std::string_view error, std::source_location location) {
        logs::log_throttled(logs::sites::ipc_accept_errors, location, "Error accepting an IPC connection:", error);
    };
    auto const handshakes = std::make_shared<std::atomic<std::size_t>>(0);
    while (true) {
        auto connection = socket.accept();
        if (!connection) {
            // Out of descriptors the next accept fails as well: retrying at once would only spin.
            failed(connection.error().message, std::source_location::current());
            std::this_thread::sleep_for(limits.accept_pause);
            continue;
        }
        auto const deadline = std::chrono::steady_clock::now() + limits.handshake_deadline;
        if (handshakes->fetch_add(1) >= limits.handshakes) {
            handshakes->fetch_sub(1);
            rejected(fmt::format("{} connections are in their handshake already", limits.handshakes),
                std::source_location::current());
            continue;
        }
        auto shared = std::make_shared<platform::LoopbackConnection>(std::move(*connection));
        auto started = start_thread([listener, shared, handshakes, deadline, rejected] {
            auto passed = ipc::run_agent_handshake(*shared, listener->key(), deadline);
            handshakes->fetch_sub(1);
            if (!passed) {
                rejected(passed.error().message, std::source_location::current());
                return;
            }
            listener->serve_connection(std::move(*shared));
        });
        // This connection goes; the next ones are still accepted.
        if (!started) {
            handshakes->fetch_sub(1);
            failed(fmt::format("failed to spawn thread: {}", started.error().message), std::source_location::current());
            shared->close();
        }
    }
}

void listener::start(platform::Folders const& folders, StartThread start_thread)
{
    auto socket = platform::LoopbackListener::bind_ephemeral();
    if (!socket) {
        LOG_ERROR(target, "The IPC listener could not start: {}", socket.error().message);
        return;
    }
    auto const port = socket->port();
    if (!port) {
        LOG_ERROR(target, "The IPC listener has no port: {}", port.error().message);
        return;
    }
    ListenerKey key;
    random_bytes(key);
    auto listener = std::make_shared<IpcListener>(key);
    // The thread runs before the marker names the port, so that a host never finds a marker of a listener that
    // nobody serves; it accepts once the marker is there, and ends, closing the socket, when it can't be written.
    auto marker_written = std::make_shared<std::promise<bool>>();
    auto started = start_thread([socket = std::make_shared<platform::LoopbackListener>(std::move(*socket)), listener,
                                    written = marker_written->get_future().share()] {
        set_current_thread_name("ipc listener");
        if (written.get())
            accept_loop(std::move(*socket), listener);
    });
    if (!started) {
        LOG_ERROR(target, "The IPC listener thread could not start: {}", started.error().message);
        return;
    }
    if (auto written = ipc::write_marker(folders, *port, key); !written) {
        LOG_ERROR(target, "The IPC marker file could not be written: {}", written.error().message);
        marker_written->set_value(false);
        return;
    }
    set_running(listener);
    LOG_INFO(target, "IPC listener started on port {}", *port);
    marker_written->set_value(true);
}

std::shared_ptr<IpcListener> listener::running()
{
    std::lock_guard lock(slot_mutex);
    return slot();
}

bool listener::set_running(std::shared_ptr<IpcListener> listener)
{
    std::lock_guard lock(slot_mutex);
    if (slot())
        return false;
    slot() = std::move(listener);
    return true;
}

Result<> ipc::write_marker(platform::Folders const& folders, std::uint16_t port, ListenerKey const& key)
{
    TRY(folders.create_app_data_folder());
    auto const path = marker_path(folders);
    auto temporary = path;
    temporary.replace_extension("tmp");
    return platform::write_private_file(path, temporary, marker_text({ port, bridge::hex_encode(key) }));
}

void ipc::remove_own_marker(platform::Folders const& folders, ListenerKey const& key)
{
    auto const path = marker_path(folders);
    auto const marker = read_marker(path);
    if (!marker || marker->key != bridge::hex_encode(key))
        return;
    std::error_code error;
    if (!std::filesystem::remove(path, error) && error)
        LOG_WARNING(target, "The IPC marker file could not be removed: {}", error.message());
}

Json host::pong_reply(std::string_view text, bool main_app_connected)
{
    return Json { { "type", "pong" },
        { "data",
            Json { { "text", text }, { "timestamp", timestamp_value(unix_seconds_now()) },
                { "bridge_status", "running" }, { "main_app_connected", main_app_connected } } } };
}

} // namespace larkspire::native_messaging
