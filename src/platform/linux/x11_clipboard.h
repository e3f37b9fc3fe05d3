// platform::Clipboard on X11: the CLIPBOARD selection. A window of our own on a connection of its own, served by
// the thread "clipboard", owns the selection while our text is the clipboard's and answers other clients' requests
// (TARGETS, TIMESTAMP, UTF8_STRING, TEXT, STRING and text/plain;charset=utf-8; texts above 256 KiB in INCR
// chunks). Reads go through a second connection with XConvertSelection, each answer awaited at most 2 s. Changes
// are counted from XFixes selection events. The history hint is the target x-kde-passwordManagerHint holding
// "secret", which Linux clipboard managers honour. At exit our text goes to the clipboard manager through the
// ICCCM's SAVE_TARGETS conversion of CLIPBOARD_MANAGER. X11 has no lock on the clipboard: a write fails, as "opened by
// another program" does elsewhere, when another client takes the selection before ours is confirmed.
#pragma once

#include <memory>

#include "platform/clipboard.h"

namespace larkspire::platform::linux {

class X11Clipboard final : public Clipboard {
public:
    // Opens both connections to the display named by DISPLAY and starts the owner thread. Without XFixes the
    // changes are not counted (change_count() stays 0).
    static Result<std::unique_ptr<X11Clipboard>> open();
    ~X11Clipboard() override;
    X11Clipboard(X11Clipboard const&) = delete;
    X11Clipboard& operator=(X11Clipboard const&) = delete;

    Result<ClipboardWrite> set_text(std::string_view text, bool exclude_from_history) override;
    Result<ClipboardContent> read_text() override;
    std::uint32_t change_count() override;
    Result<bool> keep_after_exit(std::chrono::milliseconds limit) override;

    struct Owner;
    struct Reader;

private:
    X11Clipboard(std::unique_ptr<Reader>, std::shared_ptr<Owner>);
    std::unique_ptr<Reader> m_reader;
    std::shared_ptr<Owner> m_owner;
};

} // namespace larkspire::platform::linux
