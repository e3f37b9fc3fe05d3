// The script prelude: the JavaScript that defines every global a script sees (error classes, logging, loop, the
// window, clipboard and browser helpers, one wrapper per host operation). Its source is ui/prelude/prelude.js,
// compiled into the binary; each script's fresh context evaluates it right after __host is defined there.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace larkspire::rpa {

// The file's text as it was built, its platform placeholder still in it.
std::string_view embedded_prelude();

// The prelude as scripts get it: the platform word in capitals ("LINUX") in place of the placeholder, so that
// whichOs() gives a value of OS. Made on first use; any thread.
std::shared_ptr<std::string const> const& prelude();

} // namespace larkspire::rpa
