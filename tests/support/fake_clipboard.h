// An in-memory platform::Clipboard for core tests: a text or none, a change count, and the conditions a test
// sets (held by another program, unreadable, no change count); `on_poll` runs at every read of the change count,
// where a test moves its clock or lets another program copy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace larkspire::test {

class FakeClipboard final : public platform::Clipboard {
public:
    struct Write {
        std::string text;
        bool excluded = false;
        friend bool operator==(Write const&, Write const&) = default;
    };

    Result<platform::ClipboardWrite> set_text(std::string_view text, bool exclude_from_history) override
    {
        ++set_attempts;
        if (held_by_other)
            return failure("take the clipboard", "another program holds it");
        content = text.empty() ? std::nullopt : std::optional<std::string>(text);
        writes.push_back({ std::string(text), exclude_from_history });
        ++m_changes;
        return platform::ClipboardWrite { hint_error };
    }
    Result<platform::ClipboardContent> read_text() override
    {
        ++reads;
        if (held_by_other)
            return failure("read the clipboard", "another program holds it");
        if (unreadable)
            return platform::ClipboardContent { std::nullopt, "its owner gave no data", 42, "editor" };
        return platform::ClipboardContent { content, {}, 0, {} };
    }
    std::uint32_t change_count() override
    {
        if (on_poll)
            on_poll();
        return counts_changes ? m_changes : 0;
    }

    Result<bool> keep_after_exit(std::chrono::milliseconds) override { return false; }

    // Another program copies `text` (none: something that is no text).
    void copy(std::optional<std::string> text)
    {
        content = std::move(text);
        ++m_changes;
    }

    std::optional<std::string> content; // What the clipboard holds; "" is an empty text.
    bool held_by_other = false;
    bool unreadable = false;
    bool counts_changes = true;
    std::string hint_error;
    std::function<void()> on_poll;
    int set_attempts = 0;
    int reads = 0;
    std::vector<Write> writes; // Every write that went through, in order.

private:
    std::uint32_t m_changes = 1;
};

} // namespace larkspire::test
