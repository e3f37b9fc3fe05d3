#include "app/cloud_mode.h"

#include <atomic>

namespace larkspire::app {

namespace {

std::atomic<bool> g_cloud_mode { false };

} // namespace

bool cloud_mode()
{
    return g_cloud_mode.load();
}

void switch_on_cloud_mode()
{
    g_cloud_mode.exchange(true);
}

} // namespace larkspire::app
