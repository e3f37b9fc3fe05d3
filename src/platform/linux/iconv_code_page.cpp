#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include <iconv.h>
#include <langinfo.h>

#include "platform/code_page.h"

namespace larkspire::platform {

namespace {

bool names_utf8(std::string_view charset)
{
    return charset == "UTF-8" || charset == "utf-8" || charset == "UTF8" || charset == "utf8";
}

class IconvCodePage final : public CodePage {
public:
    explicit IconvCodePage(std::string charset)
        : m_charset(std::move(charset))
    {
    }
    // The numbers other than 65001 mean nothing on Linux but "not UTF-8".
    int number() const override { return names_utf8(m_charset) ? utf8_code_page : 0; }
    Encoded encode(std::string_view utf8) const override
    {
        if (names_utf8(m_charset))
            return std::string(utf8);
        iconv_t const converter = iconv_open(m_charset.c_str(), "UTF-8");
        if (converter == reinterpret_cast<iconv_t>(-1))
            return ConversionFailed { fmt::format("{} ({})", std::strerror(errno), m_charset) };
        // Four bytes out per byte in holds every character set iconv knows.
        std::vector<char> output(utf8.size() * 4 + 16);
        char* in = const_cast<char*>(utf8.data());
        std::size_t in_left = utf8.size();
        char* out = output.data();
        std::size_t out_left = output.size();
        std::size_t const converted = iconv(converter, &in, &in_left, &out, &out_left);
        int const error = errno;
        iconv_close(converter);
        if (converted == static_cast<std::size_t>(-1)) {
            if (error == EILSEQ)
                return Unmappable {};
            return ConversionFailed { std::strerror(error) };
        }
        // iconv counts the characters it replaced; without //TRANSLIT it replaces none, but a charset that
        // does so anyway has lost a character.
        if (converted > 0)
            return Unmappable {};
        return std::string(output.data(), out - output.data());
    }

private:
    std::string m_charset;
};

} // namespace

std::unique_ptr<CodePage> system_code_page()
{
    return std::make_unique<IconvCodePage>(nl_langinfo(CODESET));
}

std::unique_ptr<CodePage> named_code_page(std::string charset)
{
    return std::make_unique<IconvCodePage>(std::move(charset));
}

} // namespace larkspire::platform
