#include "http/trace.h"

#include <fmt/format.h>

#include "base/random.h"
#include "http/client.h"

namespace larkspire::http {

namespace {

// The first 16 digits of a UUID v4's simple form, so the 13th digit is always the version, 4.
std::string new_span_id()
{
    return uuid_v4_simple().substr(0, 16);
}

} // namespace

TraceContext TraceContext::create()
{
    return TraceContext { uuid_v4_simple(), new_span_id(), std::nullopt };
}

std::string TraceContext::text() const
{
    if (parent_span_id)
        return fmt::format("[traceId={} spanId={} parentSpanId={}]", trace_id, span_id, *parent_span_id);
    return fmt::format("[traceId={} spanId={}]", trace_id, span_id);
}

std::string TraceContext::traceparent() const
{
    return fmt::format("00-{}-{}-01", trace_id, span_id);
}

TraceContext new_trace(std::optional<TraceContext> const& parent)
{
    if (!parent)
        return TraceContext::create();
    return TraceContext { parent->trace_id, new_span_id(), parent->span_id };
}

TraceContext new_trace(Request& request, std::optional<TraceContext> const& parent)
{
    TraceContext context = new_trace(parent);
    request.set_header("traceparent", context.traceparent());
    return context;
}

} // namespace larkspire::http
