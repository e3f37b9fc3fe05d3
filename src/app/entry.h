// The entry point: one executable, two roles. Started by a browser for the extension it is the native-messaging
// host; started any other way it is the desktop agent.
#pragma once

namespace larkspire::app {

// The process's main: chooses the role from the command line. Gives the process's exit code; the host role never
// returns.
int main_entry(int argc, char const* const* argv);

// The agent role: prepares the process-wide values, hands over to the user's own copy when this is the all-users
// copy, then builds the application frame and runs its event loop on the calling thread, the main thread. Gives
// the exit code: the event loop's, 0 after a hand-over, 101 when the start fails before the event loop runs.
int run(int argc, char const* const* argv);

} // namespace larkspire::app
