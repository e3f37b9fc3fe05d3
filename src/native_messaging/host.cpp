#include "native_messaging/host.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "logs/log.h"
#include "logs/log_file.h"
#include "logs/log_state.h"
#include "logs/memory_log.h"
#include "logs/panic.h"
#include "native_messaging/listener.h"
#include "platform/process.h"
#include "platform/standard_streams.h"

namespace larkspire::native_messaging::host {

namespace {

using namespace std::chrono_literals;

constexpr char target[] = "larkspire_app_lib::native_messaging::host";

constexpr std::string_view passed_on[]
    = { "query_tabs", "end_session", "browser_code", "update_extension", "schedule_reconnect" };

// The form in which the extension gets a Message; a Json object lists its members in name order.
Json extension_object(Message const& message)
{
    return Json {
        { "data", message.data },
        { "id", message.id },
        { "response_to", message.response_to ? Json(*message.response_to) : Json() },
        { "timestamp", std::isfinite(message.timestamp) ? Json(message.timestamp) : Json() },
        { "type", message.type },
    };
}

bool connected(AppLink& link)
{
    std::lock_guard lock(link.connection.mutex);
    return link.connection.connection.has_value();
}

std::string debug_option(std::optional<std::string> const& text)
{
    return text ? fmt::format("Some({})", debug_quoted(*text)) : "None";
}

void answer_ping(ExtensionMessage const& message, AppLink& link, ExtensionQueue& queue)
{
    std::string ping_text = "Message from Native Messaging";
    if (message.data.is_object()) {
        if (auto found = message.data.find("text"); found != message.data.end() && found->is_string())
            ping_text = found->get<std::string>();
    }
    std::string reply = "Response from native messaging.";
    if (connected(link)) {
        reply += " (Connected to main app)";
        auto const request = Message::create("extension_ping", Json { { "text", ping_text } });
        auto const waiting = std::make_shared<AppLink::Waiting>();
        {
            std::lock_guard lock(link.pending_mutex);
            link.pending.insert_or_assign(request.id, waiting);
        }
        std::optional<Message> answer;
        if (send_to_app(link, request)) {
            std::unique_lock lock(waiting->mutex);
            waiting->ready.wait_for(lock, 3s, [&] { return waiting->reply.has_value(); });
            answer = std::move(waiting->reply);
        }
        {
            std::lock_guard lock(link.pending_mutex);
            link.pending.erase(request.id);
        }
        reply += answer ? fmt::format(". Main app response: {}", json::dump(answer->data))
                        : ". No response from the main app";
    } else {
        reply += fmt::format(" (Native messaging only - main app not connected). Received: {}", ping_text);
    }
    (void)queue.push(pong_reply(reply, connected(link)));
}

void answer_memory_logs_end(Message const& request, AppLink& link)
{
    logs::end_execution_log();
    std::vector<logs::LogEntry> entries;
    {
        logs::LockedLogState state;
        entries = logs::take_memory_log(state);
    }
    Json messages = Json::array();
    for (auto const& entry : entries) {
        if (auto value = json::parse(logs::to_json(entry)))
            messages.push_back(std::move(*value));
    }
    auto reply = Message::create("memory_logs_end_response", Json { { "messages", std::move(messages) } });
    reply.response_to = request.id;
    (void)send_to_app(link, reply);
}

// One connection to the agent, until it ends or the extension's queue refuses a message.
void serve_app(platform::LoopbackConnection& reading, AppLink& link, ExtensionQueue& queue)
{
    LOG_INFO(target, "IPC connected, sending bridge status to main app and identify to browser extension.");
    (void)send_to_app(
        link, Message::create("bridge_status", Json { { "pid", platform::process_id() }, { "status", "started" } }));
    (void)queue.push(Json { { "type", "identify" } });
    while (true) {
        auto frame = ipc::read_frame(reading, ipc::message_frame_limit);
        if (!frame || !*frame)
            break;
        auto message = Message::read(std::move(**frame));
        if (!message) {
            LOG_ERROR(target, "Invalid IPC message from the app: {}", message.error().message);
            continue;
        }
        LOG_DEBUG(target, "Received IPC message from listener: {} {}", message->type, message->id);
        if (message->response_to) {
            std::lock_guard lock(link.pending_mutex);
            if (auto found = link.pending.find(*message->response_to); found != link.pending.end()) {
                auto waiting = found->second;
                link.pending.erase(found);
                std::lock_guard reply_lock(waiting->mutex);
                waiting->reply = std::move(*message);
                waiting->ready.notify_all();
                continue;
            }
        }
        if (std::ranges::find(passed_on, message->type) != std::end(passed_on)) {
            if (!forward_to_extension(*message, queue))
                return; // The writer is gone; the link keeps its duplicate until the next connection.
        } else if (message->type == "memory_logs_start") {
            if (message->data.is_object()) {
                auto const id = message->data.find("execution_id");
                if (id != message->data.end() && id->is_string())
                    logs::start_execution_log(id->get<std::string>());
            }
        } else if (message->type == "memory_logs_end") {
            answer_memory_logs_end(*message, link);
        } else {
            LOG_WARNING(target, "Unknown message type from the app: {}", message->type);
        }
    }
    std::lock_guard lock(link.connection.mutex);
    if (link.connection.connection) {
        link.connection.connection->close();
        link.connection.connection.reset();
    }
}

} // namespace

bool send_to_app(AppLink& link, Message const& message)
{
    std::lock_guard lock(link.connection.mutex);
    auto& connection = link.connection.connection;
    if (!connection)
        return false;
    auto const written = ipc::write_message_frame(*connection, message);
    if (written)
        return true;
    if (written.error().kind == IoErrorKind::InvalidInput) {
        LOG_ERROR(target, "Message {} {} not sent to the app: {}", message.type, message.id, written.error().message);
        return false;
    }
    LOG_INFO(target, "IPC connection to the app lost while sending: {}", written.error().message);
    connection->shutdown();
    connection.reset();
    return false;
}

bool forward_to_extension(Message const& message, ExtensionQueue& queue)
{
    auto whole = extension_object(message);
    if (json::dump(whole).size() <= whole_message_bytes)
        return queue.push(std::move(whole));
    auto const data_text = json::dump(message.data);
    auto const pieces = cut_pieces(data_text, chunk_bytes);
    LOG_INFO(target, "Chunking message {} ({}) into {} chunks ({} bytes)", message.id, message.type, pieces.size(),
        data_text.size());
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        auto chunk = Message::create(message.type,
            Json { { "chunk_data", pieces[index] }, { "chunk_index", index }, { "parent_id", message.id },
                { "total_chunks", pieces.size() } });
        chunk.response_to = message.response_to;
        if (!queue.push(extension_object(chunk)))
            return false;
    }
    return true;
}

void stdout_writer(ExtensionQueue& queue, ByteWriter& output)
{
    while (auto value = queue.pop()) {
        auto const text = json::dump(*value);
        IoResult<> written;
        if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
            written = io_error(IoErrorKind::InvalidInput, "the message does not fit a 32-bit length");
        } else {
            auto const length = static_cast<std::uint32_t>(text.size());
            std::string frame(sizeof length, '\0');
            std::memcpy(frame.data(), &length, sizeof length);
            frame += text;
            written = output.write_all(std::as_bytes(std::span(frame)));
        }
        if (!written) {
            LOG_ERROR(target, "Failed to send message to the extension: {}", written.error().message);
            queue.close();
            return;
        }
    }
}

void app_loop(ExtensionQueue& queue, AppLink& link, std::optional<platform::LoopbackConnection> reading)
{
    auto wait = 100ms;
    while (true) {
        if (reading) {
            serve_app(*reading, link, queue);
            reading->close();
            reading.reset();
            logs::end_execution_log();
            wait = 100ms;
        }
        std::this_thread::sleep_for(wait);
        auto connection = ipc::connect(link.connection, link.marker);
        if (connection) {
            reading = std::move(*connection);
        } else {
            LOG_DEBUG(target, "IPC connection to the app failed: {}", connection.error().message);
            wait = 5000ms;
        }
    }
}

void handle_extension_message(ExtensionMessage const& message, AppLink& link, ExtensionQueue& queue)
{
    if (std::holds_alternative<Ping>(message.type)) {
        answer_ping(message, link, queue);
    } else if (auto const* forwarded = std::get_if<Forwarded>(&message.type)) {
        auto forward = Message::create(std::string(type_text(forwarded->kind)), message.data);
        forward.response_to = message.id;
        if (!send_to_app(link, forward))
            LOG_WARNING(
                target, "The app isn't connected, dropped {} {}", type_text(forwarded->kind), debug_option(message.id));
    } else {
        LOG_WARNING(target, "Unknown message type: {}", debug_name(message.type));
    }
}

int serve(ByteReader& input, ByteWriter& output, platform::Folders const& folders)
{
    LOG_INFO(target, "Larkspire Native Messaging Host started (pid {})", platform::process_id());
    // Both threads outlive this call: the process ends without joining them.
    auto* link = new AppLink;
    link->marker = ipc::marker_path(folders);
    auto* queue = new ExtensionQueue;
    std::thread([queue, &output] { stdout_writer(*queue, output); }).detach();
    std::optional<platform::LoopbackConnection> first;
    if (auto connection = ipc::connect(link->connection, link->marker))
        first = std::move(*connection);
    else
        LOG_INFO(target, "Could not connect to the app, trying again later: {}", connection.error().message);
    std::thread([queue, link, first = std::move(first)]() mutable {
        app_loop(*queue, *link, std::move(first));
    }).detach();

    ChunkTable chunks;
    int code = 0;
    while (true) {
        auto document = read_message(input);
        if (!document) {
            LOG_ERROR(target, "Failed to read message from the extension: {}", document.error().message);
            code = 1;
            break;
        }
        if (!*document)
            break;
        auto outcome = chunks.add(std::move((*document)->value), std::chrono::steady_clock::now());
        for (auto const& warning : outcome.warnings)
            LOG_WARNING(target, "{}", warning);
        if (!outcome.message)
            continue;
        json::Document whole { std::move(*outcome.message), {} };
        if (outcome.joined_chunks)
            LOG_INFO(target, "Reassembled {} chunks for message {}", *outcome.joined_chunks,
                whole.value["id"].get<std::string>());
        else
            whole.duplicates = std::move((*document)->duplicates);
        auto message = read_extension_message(std::move(whole));
        if (!message) {
            LOG_WARNING(target, "Invalid message from the extension: {}", message.error().message);
            continue;
        }
        LOG_DEBUG(target, "Handling browser message: {} {}", debug_name(message->type), message->id.value_or(""));
        handle_extension_message(*message, *link, *queue);
    }

    LOG_INFO(target, "Shutting down native messaging host");
    (void)send_to_app(*link, Message::create("bridge_status", Json { { "status", "stopping" } }));
    LOG_INFO(target, "Native messaging host shutdown complete");
    return code;
}

void run(platform::Folders const& folders)
{
    logs::set_host_mode(true);
    log_upload::init_log_dir(folders);
    logs::install_panic_hook();
    platform::ignore_broken_pipe();
    auto& output = platform::take_standard_output();
    int const code = serve(platform::standard_input(), output, folders);
    // Nothing is buffered: every log line went out with its own write. The other threads are not joined.
    std::_Exit(code);
}

} // namespace larkspire::native_messaging::host
