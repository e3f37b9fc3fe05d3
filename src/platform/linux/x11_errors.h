// Xlib reports the errors of every connection to one process-wide handler: each connection of ours registers
// the record its errors go into, and errors of other connections (GTK's) go on to the handler that was there
// before. Xlib calls the handler on the thread that made the request, which for our connections holds that
// connection's lock, so the record needs no lock of its own.
#pragma once

struct _XDisplay;

namespace larkspire::platform::linux {

struct X11ErrorRecord {
    unsigned long serial = 0; // Of the latest failed request.
    unsigned char code = 0;   // Its error code.
};

// Until unwatch_errors, the connection's errors go into `record` instead of ending the process.
void watch_errors(_XDisplay* display, X11ErrorRecord* record);
void unwatch_errors(_XDisplay* display);

} // namespace larkspire::platform::linux
