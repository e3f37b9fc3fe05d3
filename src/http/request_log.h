// Error texts of requests and the uniform log lines of failed and refused backend requests. The three log
// operations share one repeat-limiter site (DEBUG, target larkspire_app_lib::http, 300 s); a line is the
// message, a blank and the trace context's text, and the limiter compares only the message.
#pragma once

#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/trace.h"

namespace larkspire::http {

// An error's text followed by its causes, outermost first: each cause is appended after ": " unless it is
// empty or the text built so far already contains it.
std::string error_text(std::initializer_list<std::string_view> chain);
// Our errors are whole texts already.
std::string const& error_text(Error const&);

// Drops every " for url (…)" part, so that no URL (nor its query, nor a token in it) reaches a log line.
std::string strip_url(std::string_view text);

// "401 Unauthorized"; a code without a standard reason phrase as "599 <unknown status code>".
std::string status_text(int status);

// The request log's message texts; the log operations below write them.
std::string failed_message(std::string_view name, Error const&);
std::string returned_message(std::string_view name, int status);
// The backend path cut at "?", each "/"-piece with an ASCII digit replaced by ":id".
std::string generalised_path(std::string_view path);

// "{name} failed: {error}", name as "POST oauth2/token".
void log_failed(
    std::string_view name, Error const&, TraceContext const&, std::source_location = std::source_location::current());
// "{name} returned {status}".
void log_returned(
    std::string_view name, int status, TraceContext const&, std::source_location = std::source_location::current());
// "{generalised path} failed: {error}"; the full path goes into the suffix before the context.
void log_path_failed(
    std::string_view path, Error const&, TraceContext const&, std::source_location = std::source_location::current());

} // namespace larkspire::http
