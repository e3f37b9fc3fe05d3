#include "logs/log.h"

#include "base/debug_text.h"
#include "base/utf8.h"
#include "logs/pipeline.h"

namespace larkspire::logs {

namespace {

// The levels the agent's logger lets through before the filter: info for every target, debug for the program's
// own module tree and the script targets (a target equal to one of these or continuing with "::"). Trace never.
bool within_target_level(Level level, std::string_view target)
{
    if (level <= Level::Info)
        return true;
    if (level == Level::Trace)
        return false;
    for (std::string_view root : { "larkspire_app_lib", "rpa", "script" }) {
        if (target.starts_with(root) && (target.size() == root.size() || target.substr(root.size()).starts_with("::")))
            return true;
    }
    return false;
}

} // namespace

bool enabled(Level level, std::string_view target)
{
    if (host_mode())
        return level <= Level::Debug;
    return within_target_level(level, target) && filter(level, target);
}

void write(Level level, std::string_view target, Location location, std::string message)
{
    Record record { .level = level, .target = target, .location = location, .message = std::move(message) };
    if (host_mode())
        format_entry(std::move(record), "nativeMessaging-host");
    else
        app_log_target(std::move(record));
}

void write_long(Level level, std::string_view target, Location location, std::string head, std::size_t size,
    std::function<std::string()> const& whole)
{
    Record record { .level = level, .target = target, .location = location, .message = std::move(head) };
    if (host_mode())
        format_long_entry(std::move(record), "nativeMessaging-host", size, whole);
    else
        format_long_entry(std::move(record), app_logger_name(target), size, whole);
}

void write_quoted(
    Level level, std::string_view target, Location location, std::string_view intro, std::string_view text)
{
    auto const whole = [&] {
        std::string message;
        message.reserve(intro.size() + text.size() + 2);
        message.append(intro);
        append_debug_quoted(message, text);
        return message;
    };
    // Quoting never shortens, so the quoted form of this beginning is long enough.
    std::string_view const begin = cut_utf8(text, long_message_head_bytes);
    if (begin.size() == text.size() || !is_valid_utf8(text) || !is_valid_utf8(intro)) {
        write(level, target, location, whole());
        return;
    }
    std::string head;
    head.reserve(intro.size() + begin.size() + 2);
    head.append(intro);
    append_debug_quoted(head, begin);
    head.pop_back(); // The closing quote comes after the whole text.
    write_long(level, target, location, std::move(head), intro.size() + debug_quoted_size(text), whole);
}

} // namespace larkspire::logs
