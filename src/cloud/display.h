// Cloud mode's one display: the device with the largest mode no bigger than 1920 x 1080 becomes the primary
// display in that mode and every other attached device leaves the desktop, so that scripts see one screen of a
// known largest size. Every outcome is logged; nothing fails.
#pragma once

#include "platform/display_config.h"

namespace larkspire::cloud::display {

// Main thread, once, in cloud mode before the cloud thread starts.
void use_best_display(platform::DisplayConfig& displays);

} // namespace larkspire::cloud::display
