// The logging facade every module logs through: a record has a level, a target (the module path under
// "larkspire_app_lib", e.g. "larkspire_app_lib::settings"), the source file and line, and a message.
// Any thread may log, also while holding its own locks: the pipeline's lock is always taken last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace larkspire::logs {

enum class Level { Error, Warning, Info, Debug, Trace };

struct Location {
    std::string_view file; // Relative to the repository ("src/settings.cpp"); empty when unknown.
    std::uint32_t line = 0;
};

// Whether a record of this level and target passes the filter; lets callers skip building costly messages.
bool enabled(Level, std::string_view target);

// Hands a record that passed `enabled` to the pipeline.
void write(Level, std::string_view target, Location, std::string message);

// What write_long needs of a message's beginning: comfortably more than the log keeps of a message.
constexpr std::size_t long_message_head_bytes = 20480;

// `write` of a message that may be far longer than the log keeps (a clipboard text of megabytes), without making
// it whole: `head` is its beginning (valid UTF-8 ending on a character boundary, at least long_message_head_bytes
// long unless it is the whole message), `size` the whole message's length in bytes, and `whole` makes the whole
// message for the records whose masking needs it. The stored line is the one `write` would store.
void write_long(Level, std::string_view target, Location, std::string head, std::size_t size,
    std::function<std::string()> const& whole);

// `write` of `intro` followed by debug_quoted(text) (base/debug_text.h), quoting only the beginning of a long
// text that the log keeps.
void write_quoted(Level, std::string_view target, Location, std::string_view intro, std::string_view text);

} // namespace larkspire::logs

#define LARKSPIRE_LOG(level, target, ...)                                                                           \
    do {                                                                                                            \
        if (::larkspire::logs::enabled((level), (target)))                                                          \
            ::larkspire::logs::write(                                                                               \
                (level), (target), ::larkspire::logs::Location { __FILE__, __LINE__ }, ::fmt::format(__VA_ARGS__)); \
    } while (false)

#define LARKSPIRE_LOG_QUOTED(level, target, intro, text)                                                 \
    do {                                                                                                 \
        if (::larkspire::logs::enabled((level), (target)))                                               \
            ::larkspire::logs::write_quoted(                                                             \
                (level), (target), ::larkspire::logs::Location { __FILE__, __LINE__ }, (intro), (text)); \
    } while (false)

#define LOG_ERROR(target, ...) LARKSPIRE_LOG(::larkspire::logs::Level::Error, target, __VA_ARGS__)
#define LOG_WARNING(target, ...) LARKSPIRE_LOG(::larkspire::logs::Level::Warning, target, __VA_ARGS__)
#define LOG_INFO(target, ...) LARKSPIRE_LOG(::larkspire::logs::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) LARKSPIRE_LOG(::larkspire::logs::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) LARKSPIRE_LOG(::larkspire::logs::Level::Trace, target, __VA_ARGS__)
// `intro` followed by the text quoted (base/debug_text.h), for texts of any length.
#define LOG_INFO_QUOTED(target, intro, text) LARKSPIRE_LOG_QUOTED(::larkspire::logs::Level::Info, target, intro, text)
