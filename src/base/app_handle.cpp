#include "base/app_handle.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <cxxabi.h>

namespace larkspire {

struct AppHandle::Shared {
    struct Entry {
        std::type_index type;
        void* value;
        Deleter destroy;
    };

    mutable std::shared_mutex mutex;
    std::vector<Entry> entries; // In the order of storing; a handful, so a scan is fastest.
    std::optional<std::filesystem::path> settings_store_path;
    bool ended = false; // Under mutex.

    ~Shared()
    {
        for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
            entry->destroy(entry->value);
    }
};

AppHandle::AppHandle()
    : m_shared(std::make_shared<Shared>())
{
}

bool AppHandle::insert(std::type_index type, void* value, Deleter destroy) const
{
    std::unique_lock lock(m_shared->mutex);
    if (m_shared->ended)
        return false;
    for (auto const& entry : m_shared->entries) {
        if (entry.type == type)
            return false;
    }
    m_shared->entries.push_back({ type, value, destroy });
    return true;
}

void* AppHandle::find(std::type_index type) const
{
    std::shared_lock lock(m_shared->mutex);
    for (auto const& entry : m_shared->entries) {
        if (entry.type == type)
            return entry.value;
    }
    return nullptr;
}

void AppHandle::end() const
{
    {
        std::unique_lock lock(m_shared->mutex);
        m_shared->ended = true;
    }
    for (;;) {
        Shared::Entry last { typeid(void), nullptr, nullptr };
        {
            std::unique_lock lock(m_shared->mutex);
            if (m_shared->entries.empty())
                return;
            last = m_shared->entries.back();
            m_shared->entries.pop_back();
        }
        // Outside the lock: the threads that this value stops may still look up the values stored before it.
        last.destroy(last.value);
    }
}

void AppHandle::missing_state(std::type_info const& type)
{
    int status = 0;
    char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::fprintf(stderr, "No state of type %s is managed by the application\n", status == 0 ? readable : type.name());
    std::abort();
}

std::optional<std::filesystem::path> AppHandle::settings_store_path() const
{
    std::shared_lock lock(m_shared->mutex);
    return m_shared->settings_store_path;
}

void AppHandle::set_settings_store_path(std::filesystem::path path) const
{
    std::unique_lock lock(m_shared->mutex);
    m_shared->settings_store_path = std::move(path);
}

} // namespace larkspire
