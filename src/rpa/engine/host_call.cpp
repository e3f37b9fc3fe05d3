#include "rpa/engine/host_call.h"

namespace larkspire::rpa::api {

std::string_view name_of(HostErrorKind kind)
{
    switch (kind) {
    case HostErrorKind::UserError:
        return "UserError";
    case HostErrorKind::InternalError:
        return "InternalError";
    case HostErrorKind::ExecutionStopped:
        return "ExecutionStopped";
    case HostErrorKind::TypeError:
        return "TypeError";
    }
    return "InternalError";
}

std::string_view HostError::message() const
{
    return kind == HostErrorKind::ExecutionStopped ? execution_stopped_text : std::string_view(text);
}

std::unexpected<HostError> user_error(std::string text)
{
    return std::unexpected(HostError { HostErrorKind::UserError, std::move(text) });
}

std::unexpected<HostError> internal_error(std::string text)
{
    return std::unexpected(HostError { HostErrorKind::InternalError, std::move(text) });
}

std::unexpected<HostError> type_error(std::string text)
{
    return std::unexpected(HostError { HostErrorKind::TypeError, std::move(text) });
}

std::unexpected<HostError> stopped()
{
    return std::unexpected(HostError { HostErrorKind::ExecutionStopped, {} });
}

HostResult<> from_stop(StopResult result)
{
    if (!result)
        return stopped();
    return {};
}

} // namespace larkspire::rpa::api
