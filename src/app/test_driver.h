// Developer builds only: a test (or scripts/run) drives the running agent over a Unix socket, calling the
// commands of the web pages as a page in a given window would and the menu items as the tray would. The set-up
// starts it when LARKSPIRE_TEST_DRIVER names the socket's path; release builds don't compile it.
//
// One JSON request per line, one line per answer, answered in order on each connection:
//   {"window":"main","command":"start_login","args":{}}  ->  {"ok":<reply>} or {"error":"<rejection>"}
//   {"menu":"log_out"}                                    ->  {"ok":null} once the menu handler has run
// "args" may be left out. A command goes through the pages' own dispatch with the given window label, so the
// window's permissions apply as they do for a page. A line that can't be read gets {"error":"<why>"}; one
// longer than the bridge's limit ends the connection after its answer. The socket is 0600, and a peer of
// another user is refused.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/app_handle.h"
#include "base/result.h"
#include "framework/app_frame.h"

namespace larkspire::app {

inline constexpr std::string_view test_driver_variable = "LARKSPIRE_TEST_DRIVER";

// Where the driver's requests go. Both are called on the driver's thread and must hand their work on; the
// reply or `done` may be called once from any thread.
struct TestDriverCalls {
    std::function<void(framework::Invoke)> invoke;
    std::function<void(std::string item_id, std::function<void()> done)> menu;
};

class TestDriver {
public:
    // Listens on `socket` (an existing socket there is replaced; any other file is an error) on a thread of its
    // own.
    static Result<std::unique_ptr<TestDriver>> listen(std::filesystem::path socket, TestDriverCalls);
    // Stops the thread, closes every connection and removes the socket; answers still to come are dropped.
    ~TestDriver();
    TestDriver(TestDriver const&) = delete;
    TestDriver& operator=(TestDriver const&) = delete;

    struct State;

private:
    explicit TestDriver(std::unique_ptr<State>);
    std::unique_ptr<State> m_state;
};

// Starts the driver as managed state when LARKSPIRE_TEST_DRIVER is set: commands run on the event loop through
// invoke_handler, menu items through on_menu_event. A failure is logged and the agent runs on without it.
void start_test_driver(AppHandle const&);

} // namespace larkspire::app
