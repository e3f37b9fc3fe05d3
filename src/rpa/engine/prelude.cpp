#include "rpa/engine/prelude.h"

#include "platform/platform_word.h"

namespace larkspire::rpa {

namespace {

constexpr std::string_view platform_placeholder = "@PLATFORM_WORD@";

} // namespace

std::shared_ptr<std::string const> const& prelude()
{
    static std::shared_ptr<std::string const> const text = [] {
        std::string filled(embedded_prelude());
        for (std::size_t at = filled.find(platform_placeholder); at != std::string::npos;
             at = filled.find(platform_placeholder, at))
            filled.replace(at, platform_placeholder.size(), platform::platform_word_upper);
        return std::make_shared<std::string const>(std::move(filled));
    }();
    return text;
}

} // namespace larkspire::rpa
