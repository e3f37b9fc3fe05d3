#include "base/result.h"

#include <cstring>

#include <fmt/format.h>

namespace larkspire {

std::unexpected<Error> failure(std::string_view action, std::string_view cause)
{
    return std::unexpected(Error { fmt::format("Failed to {}: {}", action, cause) });
}

std::unexpected<Error> errno_failure(std::string_view action, int code)
{
    char buffer[256];
    // GNU strerror_r returns the text, which need not be in the buffer.
    char const* text = strerror_r(code, buffer, sizeof buffer);
    return failure(action, text);
}

std::unexpected<Error> error_text(std::string message)
{
    return std::unexpected(Error { std::move(message) });
}

} // namespace larkspire
