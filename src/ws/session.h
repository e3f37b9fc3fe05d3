// How the rest of the agent talks to the backend connection: the commands of the connection supervisor, the
// managed handle that carries their channel and the connected flag, and the report of a connection that came up.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "base/app_handle.h"
#include "base/json.h"
#include "http/trace.h"
#include "ws/channel.h"

namespace larkspire::ws {

namespace command {

// Queues one message for the backend; it is sent, and resent, until the backend's reply names it.
struct Send {
    http::TraceContext trace; // The producer's; its parent span is not sent.
    Json data;
    std::string event; // A name fixed when the program is built: "computerApp.rpaExecutionCompleted".
};
// Abandons the WebSocket attempt or connection and tries again at once, with the token then held.
struct Reconnect { };
// The user logged out: every transport is left and what belongs to the user forgotten.
struct LogOut { };
// Answered once every command before it was handled and its effects carried out (the unconfirmed completions
// stored among them).
struct Flush {
    std::shared_ptr<std::promise<void>> done;
};

} // namespace command

using SessionCommand = std::variant<command::Send, command::Reconnect, command::LogOut, command::Flush>;

// Managed state, made by the set-up before the supervisor starts and never replaced.
struct SessionHandle {
    explicit SessionHandle(Sender<SessionCommand> sender)
        : commands(std::move(sender))
    {
    }

    Sender<SessionCommand> commands;
    // From a successful subscription until the connection is lost. Only the supervisor changes it, by swapping,
    // so that each change is reported once; any thread may read it.
    std::atomic<bool> connected { false };
};

// Queues the command for the supervisor without waiting. Dropped silently when no SessionHandle is managed or
// the supervisor is gone. Any thread may call.
void send_command(AppHandle const&, SessionCommand);

// Waits at most `wait` until the supervisor has handled the commands queued before this call; false when it did
// not (no connection, or not in time).
bool flush_commands(AppHandle const&, std::chrono::milliseconds wait);

// Whether the agent is connected; false while no SessionHandle is managed.
bool is_connected(AppHandle const&);

// Sets the connected flag; when it was clear: "Connected to the backend", then the rest of the agent is told
// (announce_connection). Does nothing while no SessionHandle is managed.
void report_connected(AppHandle const&);

// What follows a connection that came up: the menus are rebuilt, the last proxy lookup is forgotten, a failed
// sign-in is retried and the updater hears of it.
void announce_connection(AppHandle const&);

// The flag's swaps with their log line ("{} the backend" under larkspire_app_lib::ws); each gives whether the
// flag changed, so that the caller tells the menus.
bool mark_connected(std::atomic<bool>&);
bool mark_disconnected(std::atomic<bool>&);

} // namespace larkspire::ws
