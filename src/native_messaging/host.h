// The native-messaging host: the role of the executable when a browser starts it for the extension.
#pragma once

namespace larkspire::native_messaging::host {

// Runs the host and ends the process: exit code 0 when the browser closes standard input. Called by the entry
// point before anything of the agent exists.
[[noreturn]] void run();

} // namespace larkspire::native_messaging::host
