// The managed state of the update flow: the offer, the downloaded update and the channel to the update check.
#pragma once

namespace larkspire::updater {

// FIXME: empty until the update flow is built; registered empty by the entry point.
struct UpdateState { };

} // namespace larkspire::updater
