// A window of a test client that shows an RGB image, for tests and benchmarks that look for it on the screen.
// Include it after every other header: Xlib's macros (None, Status, Success, ...) break declarations after them.
#pragma once

#include <cstdint>
#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "rpa/image/matching.h"

namespace larkspire::test {

// An override-redirect window (no window manager needed) at (x, y) of the X screen, mapped on top, its
// background the image; gone with this object.
class ImageWindow {
public:
    ImageWindow(Display* display, std::int32_t x, std::int32_t y, rpa::matching::Image const& image)
        : m_display(display)
    {
        auto const width = static_cast<unsigned>(image.width);
        auto const height = static_cast<unsigned>(image.height);
        Window const root = DefaultRootWindow(display);
        m_pixmap = XCreatePixmap(display, root, width, height, DefaultDepth(display, 0));
        XImage* pixels = XCreateImage(display, DefaultVisual(display, 0), DefaultDepth(display, 0), ZPixmap, 0,
            static_cast<char*>(std::malloc(std::size_t { width } * height * 4)), width, height, 32, 0);
        for (unsigned row = 0; row < height; ++row) {
            for (unsigned column = 0; column < width; ++column) {
                auto const* rgb = &image.samples[(std::size_t { row } * width + column) * 3];
                XPutPixel(pixels, static_cast<int>(column), static_cast<int>(row),
                    (static_cast<unsigned long>(rgb[0]) << 16) | (rgb[1] << 8) | rgb[2]);
            }
        }
        GC gc = XCreateGC(display, m_pixmap, 0, nullptr);
        XPutImage(display, m_pixmap, gc, pixels, 0, 0, 0, 0, width, height);
        XFreeGC(display, gc);
        XDestroyImage(pixels);
        XSetWindowAttributes attributes {};
        attributes.override_redirect = True;
        attributes.background_pixmap = m_pixmap;
        m_window = XCreateWindow(display, root, x, y, width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
            CWOverrideRedirect | CWBackPixmap, &attributes);
        XMapRaised(display, m_window);
        XSync(display, False);
    }
    ~ImageWindow()
    {
        XDestroyWindow(m_display, m_window);
        XFreePixmap(m_display, m_pixmap);
        XSync(m_display, False);
    }
    ImageWindow(ImageWindow const&) = delete;
    ImageWindow& operator=(ImageWindow const&) = delete;

private:
    Display* m_display;
    Pixmap m_pixmap = 0;
    Window m_window = 0;
};

} // namespace larkspire::test
