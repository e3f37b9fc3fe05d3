// Errors as values: Result<T> holds a T or an Error whose message is a whole English sentence.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace larkspire {

// message: "Failed to <action>: <cause>". An Error is logged once, where it is handled.
struct Error {
    std::string message;
    friend bool operator==(Error const&, Error const&) = default;
};

// A std::expected that the compiler won't let you ignore.
template <typename T = void> struct [[nodiscard]] Result : std::expected<T, Error> {
    using std::expected<T, Error>::expected;
};

std::unexpected<Error> failure(std::string_view action, std::string_view cause);
// The cause is strerror's text for the code.
std::unexpected<Error> errno_failure(std::string_view action, int code = errno);
// A message that is already whole, for errors whose text a peer or a specification fixes.
std::unexpected<Error> error_text(std::string message);

// Prefixes the error, if any, with "Failed to <action>: ".
template <typename T> Result<T> context(Result<T> result, std::string_view action)
{
    if (result)
        return result;
    return failure(action, result.error().message);
}

} // namespace larkspire
