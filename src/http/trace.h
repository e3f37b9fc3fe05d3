// The W3C trace context of one backend request or frame, and its `traceparent` header.
#pragma once

#include <optional>
#include <string>

namespace larkspire::http {

struct Request;

struct TraceContext {
    std::string trace_id;                      // 32 lower-case hex digits
    std::string span_id;                       // 16 lower-case hex digits
    std::optional<std::string> parent_span_id; // The span this one continues; none in a root context.

    // A root context: a new trace id and span id from the system's secure random source.
    static TraceContext create();
    // "[traceId={} spanId={}", " parentSpanId={}" when set, "]": the suffix of request log lines.
    std::string text() const;
    // The value of the `traceparent` header: "00-{traceId}-{spanId}-01" (version 00, sampled).
    std::string traceparent() const;

    friend bool operator==(TraceContext const&, TraceContext const&) = default;
};

// A context continuing `parent` (its trace id, a new span id, its span id as the parent), or a root context.
TraceContext new_trace(std::optional<TraceContext> const& parent);
// The same, and sets the request's `traceparent` header to it.
TraceContext new_trace(Request&, std::optional<TraceContext> const& parent);

} // namespace larkspire::http
