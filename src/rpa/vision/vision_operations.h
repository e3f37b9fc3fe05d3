// The host operations imgLocateVision (one place of a text on the screen) and imgLocateVisionAll (every place),
// served by the dispatcher itself: their arguments, the checks of options that belong to the other operation,
// their defaults and their answers. Called on the execution thread, after the dispatcher's pause check.
#pragma once

#include "rpa/api/operation_group.h"

namespace larkspire::rpa::vision {

class VisionOperations final : public api::OperationGroup {
public:
    api::GroupResult call_api(RpaContext&, api::HostCall const&) override;
};

} // namespace larkspire::rpa::vision
