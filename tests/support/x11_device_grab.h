// Whether a second X client could grab an input device now, as a test asks of the devices that the input hooks
// hold. Include it after every other header: Xlib's macros break declarations after them.
#pragma once

#include <string_view>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace larkspire::test {

// Success (and the grab let go at once), AlreadyGrabbed, ..., or -1 when no device has that name.
inline int grab_status(char const* device_name)
{
    Display* display = XOpenDisplay(nullptr);
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    int status = -1;
    for (int i = 0; i < count; ++i) {
        if (std::string_view(devices[i].name) != device_name)
            continue;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_KeyPress);
        XIEventMask mask { devices[i].deviceid, sizeof bits, bits };
        status = XIGrabDevice(display, devices[i].deviceid, DefaultRootWindow(display), CurrentTime, 0, XIGrabModeAsync,
            XIGrabModeAsync, False, &mask);
        if (status == Success)
            XIUngrabDevice(display, devices[i].deviceid, CurrentTime);
    }
    XIFreeDeviceInfo(devices);
    XCloseDisplay(display);
    return status;
}

} // namespace larkspire::test
