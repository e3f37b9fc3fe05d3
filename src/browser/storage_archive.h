// The extension storage archive: a GNU tar of the files, every header field that says nothing about the file
// left as zero bytes, gzip-compressed with a header that carries no name, no time and "unknown" as its system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace larkspire::rpa::browser {

struct ArchiveEntry {
    std::string name; // The file's name alone.
    std::string content;
};

// The tar stream: per entry (a GNU long-name record first for names over 100 bytes) a header with mode 0644,
// mtime 0 and the size, then the content padded to 512 bytes; two zero blocks at the end.
std::string tar_archive(std::vector<ArchiveEntry> const&);

// gzip at level 6, header without file name, mtime 0, OS byte 255.
Result<std::string> gzip(std::string_view);

// Each occurrence of each secret (4 bytes or longer) overwritten by as many '*', so that lengths stay.
void mask_in_place(std::string& bytes, std::vector<std::string> const& secrets);

} // namespace larkspire::rpa::browser
