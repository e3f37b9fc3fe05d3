#include "rpa/api/tmp_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/random.h"
#include "base/try.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "logs/log.h"
#include "rpa/api/arguments.h"
#include "rpa/api/options.h"
#include "rpa/engine/context.h"

namespace larkspire::rpa::api {

namespace {

constexpr auto api_target = "larkspire_app_lib::rpa::api";
constexpr std::size_t max_extension = 10;
constexpr std::size_t max_utf16_units = 0x3FFFFFFF;

bool valid_extension(std::string_view extension)
{
    return extension.size() <= max_extension && std::ranges::all_of(extension, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// The file's bytes in the system's code page.
HostResult<std::string> text_content(std::string const& bytes, platform::CodePage const& code_page)
{
    if (!is_valid_utf8(bytes))
        return tmp_file_error("the text is not UTF-8");
    std::string text = crlf_line_ends(bytes);
    if (code_page.number() == platform::utf8_code_page || text.empty())
        return text;
    if (to_utf16(text).size() > max_utf16_units)
        return tmp_file_error("the text is too long");
    auto encoded = code_page.encode(text);
    if (auto* failed = std::get_if<platform::ConversionFailed>(&encoded))
        return tmp_file_error(fmt::format("the text could not be converted: {}", failed->reason));
    if (std::holds_alternative<platform::Unmappable>(encoded))
        return tmp_file_error("the text has characters that the Windows code page doesn't have");
    return std::get<std::string>(std::move(encoded));
}

} // namespace

std::unexpected<HostError> tmp_file_error(std::string_view cause)
{
    return internal_error(fmt::format("Failed to create temporary file: {}", cause));
}

std::string crlf_line_ends(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue; // The LF that follows writes the pair.
        if (text[i] == '\n')
            out += '\r';
        out += text[i];
    }
    return out;
}

CallResult create_tmp_file(RpaContext& context, HostCall const& call, platform::CodePage const& code_page)
{
    auto const base64 = TRY(string_argument(call, 0));
    auto const extension = TRY(string_argument(call, 1));
    auto const options = TRY(options_argument<TmpFileOptions>(call, 2));
    if (!valid_extension(extension))
        return tmp_file_error(fmt::format("invalid extension \"{}\"", extension));
    auto decoded = base64_decode(base64);
    if (!decoded)
        return tmp_file_error(decoded.error().message);
    std::string const content
        = options.text.value_or(false) ? TRY(text_content(*decoded, code_page)) : std::move(*decoded);

    std::error_code error;
    std::filesystem::create_directories(context.temp_dir(), error);
    if (error)
        return tmp_file_error(error.message());
    std::string const used = extension.empty() ? "txt" : extension;
    auto const path = context.temp_dir() / fmt::format("{}.{}", uuid_v4_simple(), used);
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        if (!file)
            return tmp_file_error(std::strerror(errno));
        file.write(content.data(), static_cast<std::streamsize>(content.size()));
        file.flush();
        if (!file)
            return tmp_file_error(std::strerror(errno));
    }
    std::string const text = to_utf8_lossy(path.string());
    LOG_INFO(api_target, "Created temporary file with extension {}: {}", used, text);
    return Json(text);
}

} // namespace larkspire::rpa::api
