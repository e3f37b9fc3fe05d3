#include "framework/app_frame.h"

#include <atomic>

namespace larkspire::framework {

namespace {

// Kept in the application's registry, so that the handle knows nothing of frames. Managed by the frame when it
// is made, before any state of the agent, it goes last when the application ends.
struct FrameSlot {
    std::atomic<AppFrame*> frame { nullptr };
};

} // namespace

AppFrame* frame_of(AppHandle const& app)
{
    auto const* slot = app.try_state<FrameSlot>();
    return slot != nullptr ? slot->frame.load() : nullptr;
}

void set_frame_of(AppHandle const& app, AppFrame* frame)
{
    if (frame != nullptr)
        app.manage<FrameSlot>();
    if (auto* slot = app.try_state<FrameSlot>())
        slot->frame.store(frame);
}

} // namespace larkspire::framework
