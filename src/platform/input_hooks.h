// What the user does with keyboard and mouse while an execution runs: every key, button, wheel and pointer
// movement event of the desktop, told apart from this program's own input (platform/input.h), handed to one
// callback that says whether the event is held back. Where the platform can hold input back, events the callback
// lets pass reach the desktop; where it can't, start() says so and the events only are observed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/input.h"

namespace larkspire::platform {

struct InputEvent {
    enum class Kind : std::uint8_t { KeyDown, KeyUp, ButtonDown, ButtonUp, Move, Wheel };
    Kind kind = Kind::Move;
    // A key: the platform's own number of the physical key (the same in keys_down()). A button: 1 left,
    // 2 right, 3 middle, 4 any extra button.
    std::uint32_t code = 0;
    double x = 0; // Of a mouse event, the screen position.
    double y = 0;
    double distance = 0; // Of a movement, its length in physical pixels.
    bool own = false;    // This program injected it.
};

// Whether an event is held back. Called on the hooks' thread; must not block.
using InputEventHandler = std::function<bool(InputEvent const&)>;

// How well start() could do its job.
struct HooksStarted {
    // Empty when every input device of the user is held back while the hooks run; otherwise why not (the
    // events are still observed and handed to the handler, which cannot hold them back).
    std::string blocking_failure;
};

class InputHooks {
public:
    virtual ~InputHooks() = default;
    // Starts watching (and, where possible, holding back) the user's input until stop(); fails when nothing can
    // be observed at all. At most one start at a time.
    virtual Result<HooksStarted> start(InputEventHandler) = 0;
    // Ends watching and lets go of every device held; the handler is not called after it returns. Safe to call
    // when not started.
    virtual void stop() = 0;
    // The keys down now, in the numbers of InputEvent::code.
    virtual std::vector<std::uint32_t> keys_down() = 0;
    // Dots per inch of the screen, to scale movements to 96 DPI.
    virtual std::uint32_t dpi() = 0;
    // Whether the session is a remote one.
    virtual bool remote_session() = 0;
};

} // namespace larkspire::platform
