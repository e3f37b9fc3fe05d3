// What the progress windows show (title, checklist, a line of text, running time, pause), as the JSON object of
// the event "progress-update" and of the command get_progress_state. The process-wide record and its writers
// belong to the windows; this is the snapshot and its JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace larkspire::rpa {

enum class Mark { Done, Neutral, Open };
// What pauses the execution: any input while the input filter works, else only cursor movement.
enum class PausesOn { Input, Movement };

struct ProgressItem {
    std::string key;
    std::string label;
    Mark mark = Mark::Open;
    friend bool operator==(ProgressItem const&, ProgressItem const&) = default;
};

struct ProgressState {
    std::optional<std::string> title;
    std::vector<ProgressItem> items;
    std::optional<std::string> last_done;
    std::optional<std::string> text;
    std::uint64_t started_at_ms = 0; // Since 1970 UTC, moved later by each ended pause.
    bool is_paused = false;
    std::optional<std::uint64_t> paused_at_ms; // Start of the running pause, since 1970 UTC.
    PausesOn pauses_on = PausesOn::Movement;
    bool is_at_bottom = false; // The windows sit in a bottom corner.

    friend bool operator==(ProgressState const&, ProgressState const&) = default;

    // Members in their fixed order, absent optional ones left out (never null).
    OrderedJson to_json() const;
};

} // namespace larkspire::rpa
