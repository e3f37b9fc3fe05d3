#include "platform/linux/x11_errors.h"

#include <map>
#include <mutex>

#include <X11/Xlib.h>

namespace larkspire::platform::linux {

namespace {

struct ErrorHandlers {
    std::mutex mutex;
    std::map<Display*, X11ErrorRecord*> records;
    XErrorHandler previous = nullptr;
    bool installed = false;
};

ErrorHandlers& error_handlers()
{
    static ErrorHandlers handlers;
    return handlers;
}

int on_x_error(Display* display, XErrorEvent* event)
{
    auto& handlers = error_handlers();
    XErrorHandler previous;
    {
        std::lock_guard lock(handlers.mutex);
        if (auto found = handlers.records.find(display); found != handlers.records.end()) {
            if (event->serial >= found->second->serial) {
                found->second->serial = event->serial;
                found->second->code = event->error_code;
            }
            return 0;
        }
        previous = handlers.previous;
    }
    return previous ? previous(display, event) : 0;
}

} // namespace

void watch_errors(Display* display, X11ErrorRecord* record)
{
    auto& handlers = error_handlers();
    std::lock_guard lock(handlers.mutex);
    if (!handlers.installed) {
        handlers.previous = XSetErrorHandler(&on_x_error);
        handlers.installed = true;
    }
    handlers.records[display] = record;
}

void unwatch_errors(Display* display)
{
    auto& handlers = error_handlers();
    std::lock_guard lock(handlers.mutex);
    handlers.records.erase(display);
}

} // namespace larkspire::platform::linux
