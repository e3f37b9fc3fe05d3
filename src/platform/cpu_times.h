// The machine's CPU time so far, for a load measured between two samples: all processors together, every
// process, busy and total (busy plus idle) in the system's own unit.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace larkspire::platform {

struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};

class CpuTimesSource {
public:
    virtual ~CpuTimesSource() = default;
    virtual Result<CpuTimes> sample() = 0;
};

} // namespace larkspire::platform
