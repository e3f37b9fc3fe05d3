// The image search: pass after pass, every monitor's screenshot (or the part of the search area on it) is
// searched for every needle at the monitor's display scale, until a pass finds enough places or the time is up.
// Each pass first waits out a pause and lets the window cover uncover the target application, and lasts at
// least 100 ms of execution time. Runs on the execution thread; the correlations use worker threads of their
// own and end before the next one starts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/geometry.h"
#include "rpa/engine/host_call.h"
#include "rpa/image/image_locate_arguments.h"
#include "rpa/image/image_locate_results.h"

namespace larkspire::rpa {
class RpaContext;
} // namespace larkspire::rpa

namespace larkspire::rpa::image_locate {

struct SearchOptions {
    double timeout = 0;            // Seconds of execution time (paused time does not count) after the first pass.
    double confidence = 0.95;      // The score, 0 ... 1, that a match must exceed.
    std::uint64_t stop_count = 1;  // The search ends after a pass with at least this many results.
    std::optional<Box> area {};    // None: the execution's default area, else every monitor whole.
    bool grayscale = false;        // Match gray values instead of colours.
    bool scale_needle = true;      // Resize needle images to a monitor's scale that they were not made for.
    bool exact_scale_only = false; // Use only images made for exactly the monitor's scale.
    SortBy sort = SortBy::YX;
};

// The results of the last pass, overlaps removed and in the asked order (possibly none). Fails before any
// screenshot with TypeError "The confidence must be between 0 and 1, not {}" or InternalError "Needle image {}
// is invalid: {}"; during the passes with ExecutionStopped, the window cover's error, a screenshot's or a scale
// factor's InternalError, or InternalError "Searching image {} failed: {}". A needle without variants is
// skipped with a warning. A needle resized beyond the size of every monitor is not searched.
api::HostResult<std::vector<BoxWithCenterConfidenceAndText>> search(
    RpaContext&, std::span<Needle const>, SearchOptions const&);

// A search keeps its memory (hundreds of megabytes for large monitors) for the next one; this frees it and hands
// it back to the system. A search under way keeps its own, and keeps it afterwards. Any thread.
void release_search_memory();
// Whether a finished search's memory is kept.
bool search_memory_kept();

} // namespace larkspire::rpa::image_locate
