// CPU times from the first line of /proc/stat: idle and iowait are idle, the rest up to steal is busy (the
// guest times are already inside user and nice).
#pragma once

#include <string_view>

#include "platform/cpu_times.h"

namespace larkspire::platform::linux {

class ProcCpuTimes final : public CpuTimesSource {
public:
    Result<CpuTimes> sample() override;
};

// The "cpu " line of /proc/stat's text.
Result<CpuTimes> parse_proc_stat(std::string_view text);

} // namespace larkspire::platform::linux
