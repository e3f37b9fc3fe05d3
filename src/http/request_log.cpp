#include "http/request_log.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "logs/throttle.h"

namespace larkspire::http {

namespace {

using namespace std::chrono_literals;

// The request log's one limiter site.
logs::LogThrottle request_log_site { logs::Level::Debug, 300s, "larkspire_app_lib::http" };

std::string_view reason_phrase(int status)
{
    static constexpr std::array<std::pair<int, std::string_view>, 61> phrases { {
        { 100, "Continue" },
        { 101, "Switching Protocols" },
        { 102, "Processing" },
        { 103, "Early Hints" },
        { 200, "OK" },
        { 201, "Created" },
        { 202, "Accepted" },
        { 203, "Non Authoritative Information" },
        { 204, "No Content" },
        { 205, "Reset Content" },
        { 206, "Partial Content" },
        { 207, "Multi-Status" },
        { 208, "Already Reported" },
        { 226, "IM Used" },
        { 300, "Multiple Choices" },
        { 301, "Moved Permanently" },
        { 302, "Found" },
        { 303, "See Other" },
        { 304, "Not Modified" },
        { 305, "Use Proxy" },
        { 307, "Temporary Redirect" },
        { 308, "Permanent Redirect" },
        { 400, "Bad Request" },
        { 401, "Unauthorized" },
        { 402, "Payment Required" },
        { 403, "Forbidden" },
        { 404, "Not Found" },
        { 405, "Method Not Allowed" },
        { 406, "Not Acceptable" },
        { 407, "Proxy Authentication Required" },
        { 408, "Request Timeout" },
        { 409, "Conflict" },
        { 410, "Gone" },
        { 411, "Length Required" },
        { 412, "Precondition Failed" },
        { 413, "Payload Too Large" },
        { 414, "URI Too Long" },
        { 415, "Unsupported Media Type" },
        { 416, "Range Not Satisfiable" },
        { 417, "Expectation Failed" },
        { 418, "I'm a teapot" },
        { 421, "Misdirected Request" },
        { 422, "Unprocessable Entity" },
        { 423, "Locked" },
        { 424, "Failed Dependency" },
        { 426, "Upgrade Required" },
        { 428, "Precondition Required" },
        { 429, "Too Many Requests" },
        { 431, "Request Header Fields Too Large" },
        { 451, "Unavailable For Legal Reasons" },
        { 500, "Internal Server Error" },
        { 501, "Not Implemented" },
        { 502, "Bad Gateway" },
        { 503, "Service Unavailable" },
        { 504, "Gateway Timeout" },
        { 505, "HTTP Version Not Supported" },
        { 506, "Variant Also Negotiates" },
        { 507, "Insufficient Storage" },
        { 508, "Loop Detected" },
        { 510, "Not Extended" },
        { 511, "Network Authentication Required" },
    } };
    auto found = std::ranges::find(phrases, status, &std::pair<int, std::string_view>::first);
    return found == phrases.end() ? std::string_view() : found->second;
}

void write_request_log(std::string const& message, std::string const& suffix, std::source_location location)
{
    logs::log_throttled(request_log_site, location, message, suffix);
}

} // namespace

std::string error_text(std::initializer_list<std::string_view> chain)
{
    std::string text;
    bool first = true;
    for (std::string_view part : chain) {
        if (first) {
            text = part;
            first = false;
        } else if (!part.empty() && text.find(part) == std::string::npos) {
            text += ": ";
            text += part;
        }
    }
    return text;
}

std::string const& error_text(Error const& error)
{
    return error.message;
}

std::string strip_url(std::string_view text)
{
    static constexpr std::string_view marker = " for url (";
    std::string result;
    result.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t const found = text.find(marker, position);
        if (found == std::string_view::npos)
            break;
        std::size_t const close = text.find(')', found + marker.size());
        if (close == std::string_view::npos) {
            // Without a closing parenthesis the occurrence stays; scanning goes on behind it.
            result.append(text.substr(position, found + marker.size() - position));
            position = found + marker.size();
            continue;
        }
        result.append(text.substr(position, found - position));
        position = close + 1;
    }
    result.append(text.substr(std::min(position, text.size())));
    return result;
}

std::string status_text(int status)
{
    std::string_view const phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

std::string failed_message(std::string_view name, Error const& error)
{
    return fmt::format("{} failed: {}", name, strip_url(error_text(error)));
}

std::string returned_message(std::string_view name, int status)
{
    return fmt::format("{} returned {}", name, status_text(status));
}

std::string generalised_path(std::string_view path)
{
    path = path.substr(0, path.find('?'));
    std::string result;
    std::size_t start = 0;
    while (true) {
        std::size_t const end = path.find('/', start);
        std::string_view const piece
            = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        bool const has_digit = std::ranges::any_of(piece, [](char c) { return c >= '0' && c <= '9'; });
        result += has_digit ? std::string_view(":id") : piece;
        if (end == std::string_view::npos)
            break;
        result += '/';
        start = end + 1;
    }
    return result;
}

void log_failed(std::string_view name, Error const& error, TraceContext const& trace, std::source_location location)
{
    write_request_log(failed_message(name, error), trace.text(), location);
}

void log_returned(std::string_view name, int status, TraceContext const& trace, std::source_location location)
{
    write_request_log(returned_message(name, status), trace.text(), location);
}

void log_path_failed(
    std::string_view path, Error const& error, TraceContext const& trace, std::source_location location)
{
    write_request_log(
        failed_message(generalised_path(path), error), fmt::format("{} {}", path, trace.text()), location);
}

} // namespace larkspire::http
