// Runs a libFuzzer-style target: each file named on the command line once, or, without one, the inputs that
// afl-fuzz feeds on standard input, many in one process (AFL++'s persistent mode with a deferred fork server).
// Debian's AFL++ GCC plugin does not load into Debian's g++ 12 (their versions differ in the package suffix
// alone) and the classic afl-g++ instrumentation has neither mode, which cost a process per input. So the targets
// are built with g++'s own -fsanitize-coverage=trace-pc, whose call at every basic block lands below as an edge
// of AFL's map, and linked with AFL++'s runtime (afl-compiler-rt.o: the fork server, the shared map, the
// persistent loop). This file is built without that instrumentation.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size);

// AFL++'s runtime.
extern "C" {
extern std::uint8_t* __afl_area_ptr;
int __afl_persistent_loop(unsigned int max_count);
void __afl_manual_init();
}

namespace {

// afl-fuzz looks for these in the program to choose the persistent mode and the deferred fork server.
[[gnu::used]] char const persistent_signature[] = "##SIG_AFL_PERSISTENT##";
[[gnu::used]] char const deferred_signature[] = "##SIG_AFL_DEFER_FORKSRV##";

// Inputs per process before afl-fuzz starts a fresh one, which sheds what the inputs left behind.
constexpr unsigned inputs_per_process = 10000;
constexpr std::uintptr_t map_mask = (1u << 16) - 1; // AFL's default map of 64 KiB.

thread_local std::uintptr_t previous_block = 0;

void run(std::vector<char> const& bytes)
{
    // A copy of exactly the input's size, so that ASan catches a read past its end.
    std::vector<std::uint8_t> const data(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(data.data(), data.size());
}

} // namespace

// An edge between the block that called this and the one before, as AFL counts them.
extern "C" void __sanitizer_cov_trace_pc()
{
    auto const here = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    std::uintptr_t const block = (here ^ (here >> 16)) & map_mask;
    __afl_area_ptr[block ^ previous_block]++;
    previous_block = block >> 1;
}

int main(int argc, char** argv)
{
    if (argc >= 2) {
        for (int i = 1; i < argc; ++i) {
            std::ifstream file(argv[i], std::ios::binary);
            if (!file) {
                std::fprintf(stderr, "cannot read %s\n", argv[i]);
                return 2;
            }
            run(std::vector<char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
        }
        return 0;
    }
    // The target's own set-up (keys, tables) once, before the fork server copies the process.
    run({});
    __afl_manual_init();
    std::vector<char> bytes;
    while (__afl_persistent_loop(inputs_per_process)) {
        // afl-fuzz rewrites the file behind standard input for every input.
        bytes.clear();
        (void)::lseek(0, 0, SEEK_SET);
        char buffer[65536];
        for (ssize_t count; (count = ::read(0, buffer, sizeof buffer)) > 0;)
            bytes.insert(bytes.end(), buffer, buffer + count);
        previous_block = 0;
        run(bytes);
    }
    return 0;
}
