// Other programs' processes: which run, from which executable, and stopping one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace larkspire::platform {

struct RunningProcess {
    std::uint32_t id = 0;
    std::filesystem::path image; // The executable's absolute path.
    friend bool operator==(RunningProcess const&, RunningProcess const&) = default;
};

// Every process whose executable can be read, this one included, in the system's order. Any thread.
std::vector<RunningProcess> running_processes();

enum class StopOutcome {
    Stopped,   // Told to end at once; it ended, or the wait ran out.
    CantOpen,  // It can't be reached (gone, or no longer runs `image`).
    NotStopped // It refused to be ended (another user's).
};
// Ends the process `id` at once, unless it no longer runs `image`, and waits for its end at most `wait`.
StopOutcome stop_process(std::uint32_t id, std::filesystem::path const& image, std::chrono::milliseconds wait);

} // namespace larkspire::platform
