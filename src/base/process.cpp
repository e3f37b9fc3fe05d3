#include "base/process.h"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace larkspire {

namespace {

std::atomic<std::uint32_t> g_process_id { 0 };

void forget_process_id()
{
    g_process_id.store(0, std::memory_order_relaxed);
}

} // namespace

std::uint32_t process_id()
{
    std::uint32_t id = g_process_id.load(std::memory_order_relaxed);
    if (id == 0) {
        static bool const registered = [] { return ::pthread_atfork(nullptr, nullptr, forget_process_id) == 0; }();
        (void)registered;
        id = static_cast<std::uint32_t>(::getpid());
        g_process_id.store(id, std::memory_order_relaxed);
    }
    return id;
}

void return_free_memory()
{
    ::malloc_trim(0);
}

std::size_t allocation_size(void* pointer)
{
    return ::malloc_usable_size(pointer);
}

} // namespace larkspire
