// The earlier generation at start-up: found, its native-messaging host taken over, its processes stopped, its
// settings imported, and its switch-off started on the thread "python migration".
#pragma once

#include <functional>
#include <optional>

#include "base/thread.h"
#include "install/python_app.h"
#include "install/python_import.h"
#include "install/python_switch_off.h"

namespace larkspire::python_migration {

struct Migration {
    Sources sources;
    ImportTargets import;
    SwitchOffParts switch_off; // What it borrows must outlive the thread.
    // native_messaging::registration::register_host.
    std::function<void()> register_host;
};

// Runs on the set-up's thread and blocks until the import is done. When nothing of the earlier generation is
// found it does nothing and logs nothing. Gives the thread "python migration", which its owner joins.
std::optional<NamedThread> detect_python_app(Migration const&);

} // namespace larkspire::python_migration
