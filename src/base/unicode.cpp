#include "base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "base/utf8.h"

namespace larkspire {

std::u16string to_utf16(std::string_view utf8)
{
    std::string const text = to_utf8_lossy(utf8);
    std::u16string units(text.size(), u'\0'); // UTF-16 never needs more units than UTF-8 has bytes.
    std::int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(units.data()), static_cast<std::int32_t>(units.size()), &length,
        text.data(), static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr, &status);
    units.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
    return units;
}

std::string lower_case(std::string_view utf8)
{
    std::u16string const units = to_utf16(utf8);
    // Full lower-casing grows a text at most threefold.
    std::u16string lowered(units.size() * 3 + 1, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t const length
        = u_strToLower(reinterpret_cast<UChar*>(lowered.data()), static_cast<std::int32_t>(lowered.size()),
            reinterpret_cast<UChar const*>(units.data()), static_cast<std::int32_t>(units.size()), "", &status);
    if (U_FAILURE(status))
        return to_utf8_lossy(utf8);
    lowered.resize(static_cast<std::size_t>(length));
    std::string result(lowered.size() * 3, '\0');
    std::int32_t bytes = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(result.data(), static_cast<std::int32_t>(result.size()), &bytes,
        reinterpret_cast<UChar const*>(lowered.data()), static_cast<std::int32_t>(lowered.size()), &status);
    result.resize(U_SUCCESS(status) ? static_cast<std::size_t>(bytes) : 0);
    return result;
}

std::size_t scalar_count(std::string_view utf8)
{
    std::size_t count = 0;
    while (!utf8.empty()) {
        utf8.remove_prefix(next_utf8_character(utf8).length);
        ++count;
    }
    return count;
}

bool is_upper_case(char32_t character)
{
    return u_hasBinaryProperty(static_cast<UChar32>(character), UCHAR_UPPERCASE);
}

} // namespace larkspire
