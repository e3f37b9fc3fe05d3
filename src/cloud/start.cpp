#include "cloud/start.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/runtime.h"
#include "logs/log.h"

namespace larkspire::cloud {

namespace edge {

void turn_on_extension()
{
    // Edge learns of an extension installed for it from a key in the machine's registry; Linux has no such key,
    // so the extension counts as not registered for Edge.
    LOG_INFO(
        "larkspire_app_lib::cloud::edge", "The browser extension is not registered for Edge, so Edge is not prepared");
}

} // namespace edge

namespace {

struct FirstSignIn {
    std::mutex mutex;
    std::condition_variable_any done_changed;
    bool done = false; // Guarded by `mutex`.
};

} // namespace

void start(CloudStart const& cloud, std::stop_token const& stop)
{
    cloud.register_host();
    desktop::wait_until_ready(cloud.desktop, stop);
    if (stop.stop_requested())
        return;
    edge::turn_on_extension();

    auto first = std::make_shared<FirstSignIn>();
    cloud.login.runtime.spawn(stay_signed_in(cloud.login, [first] {
        std::lock_guard lock(first->mutex);
        first->done = true;
        first->done_changed.notify_all();
    }));
    std::unique_lock lock(first->mutex);
    first->done_changed.wait(lock, stop, [&] { return first->done; });
}

} // namespace larkspire::cloud
