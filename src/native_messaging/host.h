// The native-messaging host: the role of the executable when a browser starts it for the extension. It reads the
// extension's messages on standard input, keeps a link to the running agent over the IPC, and writes the agent's
// messages (in chunks when large) to standard output through one writer thread.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/io.h"
#include "base/json.h"
#include "native_messaging/extension_message.h"
#include "native_messaging/handshake.h"
#include "native_messaging/ipc_wire.h"
#include "platform/folders.h"

namespace larkspire::native_messaging::host {

// Messages to the agent longer than this go to the extension in chunks of at most `chunk_bytes` of data text.
inline constexpr std::size_t whole_message_bytes = 700'000;
inline constexpr std::size_t chunk_bytes = 500'000;

// The values waiting for standard output, first in first out; closed when the writer has ended (a push is then
// refused, the value dropped).
using ExtensionQueue = Channel<Json, Overflow::Unbounded>;

// The host's link to the agent: the connection that both threads write to, and the host's own requests waiting
// for the agent's reply.
struct AppLink {
    struct Waiting {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<Message> reply;
    };
    std::filesystem::path marker;
    ipc::ConnectionSlot connection;
    std::mutex pending_mutex;
    std::map<std::string, std::shared_ptr<Waiting>, std::less<>> pending;
};

// True when the message was written to the agent.
bool send_to_app(AppLink&, Message const&);
// Queues the message whole, or in chunks when its JSON text is over 700,000 bytes; false when the queue refused.
bool forward_to_extension(Message const&, ExtensionQueue&);
// Writes the queue to `output` until the queue closes or a write fails (which closes it).
void stdout_writer(ExtensionQueue&, ByteWriter& output);
// Connects to the agent again and again, serving each connection; never returns.
[[noreturn]] void app_loop(ExtensionQueue&, AppLink&, std::optional<platform::LoopbackConnection> connection);
void handle_extension_message(ExtensionMessage const&, AppLink&, ExtensionQueue&);

// The host's life on the given streams: gives the exit code, 0 only when the input ended cleanly.
int serve(ByteReader& input, ByteWriter& output, platform::Folders const&);

// Runs the host on standard input and output and ends the process with serve's code. Called by the entry point
// before anything of the agent exists.
[[noreturn]] void run(platform::Folders const&);

} // namespace larkspire::native_messaging::host
