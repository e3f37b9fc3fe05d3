// The logging facade every module logs through: a record has a level, a target (the module path under
// "larkspire_app_lib", e.g. "larkspire_app_lib::settings"), the source file and line, and a message.
// Any thread may log, also while holding its own locks: the pipeline's lock is always taken last.
#pragma once

#include <cstdint>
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

} // namespace larkspire::logs

#define LARKSPIRE_LOG(level, target, ...)                                                                           \
    do {                                                                                                            \
        if (::larkspire::logs::enabled((level), (target)))                                                          \
            ::larkspire::logs::write(                                                                               \
                (level), (target), ::larkspire::logs::Location { __FILE__, __LINE__ }, ::fmt::format(__VA_ARGS__)); \
    } while (false)

#define LOG_ERROR(target, ...) LARKSPIRE_LOG(::larkspire::logs::Level::Error, target, __VA_ARGS__)
#define LOG_WARNING(target, ...) LARKSPIRE_LOG(::larkspire::logs::Level::Warning, target, __VA_ARGS__)
#define LOG_INFO(target, ...) LARKSPIRE_LOG(::larkspire::logs::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) LARKSPIRE_LOG(::larkspire::logs::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) LARKSPIRE_LOG(::larkspire::logs::Level::Trace, target, __VA_ARGS__)
