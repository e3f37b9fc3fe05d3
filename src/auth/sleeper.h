// The sleeps of the sign-in's tasks (polls, scheduled refreshes, retries, watchdogs): the runtime's injectable
// sleeper, so that tests run them on a manual clock.
#pragma once

#include "base/sleeper.h"

namespace larkspire::auth {

using larkspire::Sleeper;
using larkspire::timer_sleeper;

} // namespace larkspire::auth
