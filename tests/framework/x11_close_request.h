// Asks a top-level window to close, as a window manager does when the user clicks its close button: the
// WM_DELETE_WINDOW message. Apart from the tests, since Xlib's macros clash with GoogleTest's names.
#pragma once

#include <cstdint>

namespace larkspire::test {

// Gives false when the display can't be opened.
bool ask_to_close(std::uint64_t window);

} // namespace larkspire::test
