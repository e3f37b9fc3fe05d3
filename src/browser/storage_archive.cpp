#include "browser/storage_archive.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <zlib.h>

namespace larkspire::rpa::browser {

namespace {

constexpr std::size_t block = 512;

using Header = std::array<char, block>;

void put_octal(Header& header, std::size_t offset, std::size_t width, std::uint64_t value)
{
    // width - 1 digits and a NUL.
    auto const digits = fmt::format("{:0{}o}", value, width - 1);
    std::memcpy(header.data() + offset, digits.data(), std::min(digits.size(), width - 1));
}

Header make_header(std::string_view name, std::uint64_t size, char type)
{
    Header header {};
    std::memcpy(header.data(), name.data(), std::min<std::size_t>(name.size(), 100));
    put_octal(header, 100, 8, 0644);
    put_octal(header, 124, 12, size);
    put_octal(header, 136, 12, 0);
    header[156] = type;
    std::memcpy(header.data() + 257, "ustar  ", 8); // GNU magic and version, with its NUL.
    std::memset(header.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (char const c : header)
        sum += static_cast<unsigned char>(c);
    auto const checksum = fmt::format("{:06o}", sum);
    std::memcpy(header.data() + 148, checksum.data(), 6);
    header[154] = '\0';
    header[155] = ' ';
    return header;
}

void append_data(std::string& out, std::string_view data)
{
    out += data;
    out.append((block - data.size() % block) % block, '\0');
}

} // namespace

std::string tar_archive(std::vector<ArchiveEntry> const& entries)
{
    std::string out;
    for (auto const& entry : entries) {
        if (entry.name.size() > 100) {
            std::string long_name = entry.name;
            long_name.push_back('\0');
            auto const header = make_header("././@LongLink", long_name.size(), 'L');
            out.append(header.data(), header.size());
            append_data(out, long_name);
        }
        auto const header = make_header(entry.name, entry.content.size(), '\0');
        out.append(header.data(), header.size());
        append_data(out, entry.content);
    }
    out.append(2 * block, '\0');
    return out;
}

Result<std::string> gzip(std::string_view input)
{
    z_stream stream {};
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return error_text("Failed to start the gzip stream");
    gz_header header {};
    header.os = 255;
    header.time = 0;
    if (deflateSetHeader(&stream, &header) != Z_OK) {
        deflateEnd(&stream);
        return error_text("Failed to set the gzip header");
    }
    std::string out;
    out.resize(deflateBound(&stream, static_cast<uLong>(input.size())) + 64);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int const status = deflate(&stream, Z_FINISH);
    auto const written = stream.total_out;
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        return error_text(fmt::format("Failed to compress the archive: zlib status {}", status));
    out.resize(written);
    return out;
}

void mask_in_place(std::string& bytes, std::vector<std::string> const& secrets)
{
    for (auto const& secret : secrets) {
        if (secret.size() < 4)
            continue;
        for (auto at = bytes.find(secret); at != std::string::npos; at = bytes.find(secret, at + secret.size()))
            std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), secret.size(), '*');
    }
}

} // namespace larkspire::rpa::browser
