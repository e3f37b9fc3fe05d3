// Test-only control of the process-wide log pipeline; production code never calls these.
#pragma once

#include "base/clock.h"

namespace larkspire::logs {

// Puts the pipeline back to its first-use state (no log folder, no execution, no secrets, no remembered repeats,
// not in host mode) and makes `clock` its clock. The clock must outlive its use: reset again before it goes.
void reset_log_state_for_tests(Clock const& clock = SystemClock::instance());

// Parts of the reset above, each defined beside the state it clears.
void reset_throttles_for_tests();
void reset_crash_record_for_tests();
void reset_log_file_for_tests();

} // namespace larkspire::logs
