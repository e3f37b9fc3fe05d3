// A frame driven as the agent drives it: its event loop on the test's main thread, the test's steps on a thread
// of their own.
#pragma once

#include <functional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "framework/app_frame.h"

namespace larkspire::test {

// Builds the frame from `context`, runs its loop with `on_run_event` and `drive` on a thread once the set-up runs;
// after `drive` an exit with code 99 is asked for, in case it asked for none. Gives the loop's exit code, or -1
// when the frame can't be built.
inline int run_driven(framework::AppFrame& frame, framework::Context context, framework::RunEventHandler on_run_event,
    std::function<void()> drive)
{
    std::thread driver;
    frame.set_setup([&](AppHandle const&) -> Result<> {
        driver = std::thread([&] {
            drive();
            frame.request_exit(99);
        });
        return {};
    });
    if (auto built = frame.build(std::move(context)); !built) {
        ADD_FAILURE() << built.error().message;
        return -1;
    }
    int const code = frame.run(std::move(on_run_event));
    driver.join();
    return code;
}

} // namespace larkspire::test
