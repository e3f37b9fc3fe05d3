#include "platform/linux/proc_cpu_times.h"

#include <charconv>
#include <fstream>

namespace larkspire::platform::linux {

Result<CpuTimes> parse_proc_stat(std::string_view text)
{
    if (!text.starts_with("cpu "))
        return error_text("/proc/stat does not start with the cpu line");
    std::string_view line
        = text.substr(4, text.find('\n') == std::string_view::npos ? text.size() - 4 : text.find('\n') - 4);
    std::uint64_t fields[8] = {};
    std::size_t count = 0;
    while (count < 8) {
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        if (line.empty())
            break;
        auto const [end, error] = std::from_chars(line.data(), line.data() + line.size(), fields[count]);
        if (error != std::errc())
            return error_text("/proc/stat has a cpu line that is not numbers");
        line.remove_prefix(static_cast<std::size_t>(end - line.data()));
        ++count;
    }
    if (count < 4)
        return error_text("/proc/stat has a cpu line of fewer than four times");
    CpuTimes times;
    for (std::size_t i = 0; i < count; ++i)
        times.total += fields[i];
    std::uint64_t const idle = fields[3] + fields[4]; // idle, iowait
    times.busy = times.total - idle;
    return times;
}

Result<CpuTimes> ProcCpuTimes::sample()
{
    std::ifstream file("/proc/stat");
    std::string line;
    if (!file || !std::getline(file, line))
        return error_text("/proc/stat cannot be read");
    return parse_proc_stat(line);
}

} // namespace larkspire::platform::linux
