// A group of host operations that the dispatcher offers calls to, in its fixed order: the group answers the
// names that are its own and says "not mine" for every other, without reading anything.
#pragma once

#include <optional>

#include "rpa/engine/host_call.h"

namespace larkspire::rpa {
class RpaContext;
} // namespace larkspire::rpa

namespace larkspire::rpa::api {

// None: the name is not the group's, and the dispatcher asks the next one.
using GroupResult = std::optional<CallResult>;
inline constexpr std::nullopt_t not_handled = std::nullopt;

// Called on the execution thread, one call at a time (re-entrantly when an operation runs further scripts),
// after the dispatcher's pause check.
class OperationGroup {
public:
    virtual ~OperationGroup() = default;
    virtual GroupResult call_api(RpaContext&, HostCall const&) = 0;
    // Once the execution's scripts have ended, before its completion is sent: what the group kept for the
    // execution's later calls goes.
    virtual void end_execution(RpaContext&) { }
};

} // namespace larkspire::rpa::api
