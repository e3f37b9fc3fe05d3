// The system clipboard as the clipboard operations need it: its text, replacing its content, and a count of its
// changes by which a copy of another program is recognised. Text is UTF-8. Any thread, one call at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larkspire::platform {

// What a read of the clipboard found.
struct ClipboardContent {
    // None: the clipboard offers no text (no owner, an empty clipboard, or only other formats), or it offers
    // text that its owner did not give (then `unreadable` says why).
    std::optional<std::string> text;
    std::string unreadable;
    // The owner's process when the text was unreadable: its id (0 when unknown) and its program's file name
    // (empty when unknown).
    std::uint32_t owner_pid = 0;
    std::string owner_program;
};

// Set when the history hint could not go with the text, which is on the clipboard all the same.
struct ClipboardWrite {
    std::string history_hint_error;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Makes `text` the clipboard's only content; an empty text leaves the clipboard empty. With
    // `exclude_from_history` the content carries the hint that clipboard managers and histories honour to keep
    // it out of their records. Fails when the clipboard can't be taken at this moment (another program holds
    // it, the display is gone): a caller may try again.
    virtual Result<ClipboardWrite> set_text(std::string_view text, bool exclude_from_history) = 0;
    // Fails when the clipboard can't be reached.
    virtual Result<ClipboardContent> read_text() = 0;
    // Rises with every change of the clipboard's owner or content, by any program and this one alike; 0 when the
    // platform can't count the changes.
    virtual std::uint32_t change_count() = 0;
    // Where the clipboard's content goes when its owner ends (X11): while this process's text is the clipboard's,
    // hands it, history hint included, to the desktop's clipboard manager, which keeps it once this process has
    // gone. Waits at most `limit`. False when there is nothing to hand over (not ours, or empty) or no manager
    // runs; fails when the manager refuses or doesn't finish in time.
    virtual Result<bool> keep_after_exit(std::chrono::milliseconds limit) = 0;
};

} // namespace larkspire::platform
