#include "native_messaging/host.h"

#include <cstdio>
#include <cstdlib>

#include "logs/log.h"

namespace larkspire::native_messaging::host {

// FIXME: a stand-in until the host is built: it relays nothing, reads standard input to its end, as a host must
// when the browser lets go of it, and exits.
void run()
{
    LOG_WARNING("larkspire_app_lib::native_messaging::host",
        "The native messaging host relays nothing yet: reading standard input to its end");
    char buffer[4096];
    while (std::fread(buffer, 1, sizeof buffer, stdin) == sizeof buffer) { }
    std::exit(0);
}

} // namespace larkspire::native_messaging::host
