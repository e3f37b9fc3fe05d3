// The test display's top-level windows as the X server stacks them, for tests that must know that a capture of
// their window shows that window alone: tests run side by side on one display, and without a compositor a window
// above ours is what a capture of ours shows where they overlap. Over XCB, whose errors are values, so that a
// window that vanishes mid-query needs no process-wide error handler (GDK keeps its own in the same process).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace larkspire::test {

// Puts the window's top-level above all others. False when the display can't be reached.
bool raise_window(std::uint64_t window);

// Whether the window's top-level is viewable and no viewable window above it overlaps it.
bool is_uncovered(std::uint64_t window);

// The titles (_NET_WM_NAME) of the viewable top-level windows that the process says are its own (_NET_WM_PID).
std::vector<std::string> window_titles_of(pid_t process);

} // namespace larkspire::test
