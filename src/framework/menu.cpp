#include "framework/menu.h"

namespace larkspire::framework {

std::string underscore_mnemonics(std::string const& text)
{
    std::string label;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '&' && at + 1 < text.size() && text[at + 1] == '&') {
            label += '&';
            ++at;
        } else if (text[at] == '&') {
            label += '_';
        } else if (text[at] == '_') {
            label += "__";
        } else {
            label += text[at];
        }
    }
    return label;
}

} // namespace larkspire::framework
