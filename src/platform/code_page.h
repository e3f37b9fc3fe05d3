// The code page of the text files that createTmpFile writes for programs that read the system's own encoding:
// on Linux the character set of the locale (nl_langinfo(CODESET)), converted with iconv and without
// transliteration, so that a character the set lacks is refused rather than replaced.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace larkspire::platform {

inline constexpr int utf8_code_page = 65001;

struct Unmappable { }; // A character that the code page does not have.
struct ConversionFailed {
    std::string reason;
};
using Encoded = std::variant<std::string, Unmappable, ConversionFailed>;

class CodePage {
public:
    virtual ~CodePage() = default;
    // utf8_code_page when the code page is UTF-8; another number otherwise.
    virtual int number() const = 0;
    // Valid UTF-8 in, the code page's bytes out.
    virtual Encoded encode(std::string_view utf8) const = 0;
};

// The locale's character set, read when called.
std::unique_ptr<CodePage> system_code_page();
// A character set by its iconv name ("UTF-8", "CP1252"), for tests.
std::unique_ptr<CodePage> named_code_page(std::string charset);

} // namespace larkspire::platform
