// Cloud mode: on for the whole run when the agent was started with the argument "cloud". The entry point decides
// it once, before the frame exists and so before any thread that reads it; it is never switched off.
#pragma once

namespace larkspire::app {

// Any thread; lock-free.
bool cloud_mode();
void switch_on_cloud_mode();

} // namespace larkspire::app
