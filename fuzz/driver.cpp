// Runs a libFuzzer-style target once per input: each file named on the command line, or standard input when
// none is named (as afl-fuzz feeds it). Debian's AFL++ GCC plugin does not load into Debian's g++ 12 (their
// versions differ in the package suffix alone), and libAFLDriver.a needs that plugin's runtime, so the targets
// use the classic afl-g++ instrumentation with this driver; it also works with afl-g++-fast.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size);

namespace {

void run(std::istream& input)
{
    std::vector<char> const bytes { std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>() };
    // A copy of exactly the input's size, so that ASan catches a read past its end.
    std::vector<std::uint8_t> const data(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(data.data(), data.size());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        run(std::cin);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 2;
        }
        run(file);
    }
    return 0;
}
