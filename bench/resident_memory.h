// The resident memory of a process, as the benchmarks report it.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <sys/types.h>
#include <unistd.h>

namespace larkspire::bench {

// VmRSS of the process in bytes; 0 when it can't be read.
inline double resident_bytes(pid_t pid = ::getpid())
{
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:"))
            return std::strtod(line.c_str() + 6, nullptr) * 1024; // Given in kB.
    }
    return 0;
}

} // namespace larkspire::bench
