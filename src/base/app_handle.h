// The application handle ("app"): what the parts of the agent hold to reach the application's shared state, a
// registry of managed state with one value per type (the frame that runs the event loop keeps itself there too).
// Copies are cheap, share one application and may be handed to any thread. Like a pointer, a const handle still
// reaches a mutable application. Its state ends when its owner calls end(), or else with the last copy: managed
// values hold copies themselves (a thread's body, a callback), so an application that is never ended is never
// freed.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace larkspire {

class AppHandle {
public:
    // A new application without any state.
    AppHandle();

    // Stores a T made from `arguments` unless the application holds a T already, or has ended: then the new one is
    // dropped and the old one stays. Gives whether it was stored. Values live until the application ends, are never
    // replaced, and are destroyed in the reverse order of storing. Any thread may call.
    template <typename T, typename... Arguments> bool manage(Arguments&&... arguments) const
    {
        auto value = std::make_unique<T>(std::forward<Arguments>(arguments)...);
        if (!insert(typeid(T), value.get(), [](void* stored) { delete static_cast<T*>(stored); }))
            return false;
        value.release();
        return true;
    }

    // The managed T. Asking for a type that was never managed is a programming error: it ends the process with a
    // message that names the type. Any thread may call; the reference stays valid as long as the application.
    template <typename T> T& state() const
    {
        if (T* value = try_state<T>())
            return *value;
        missing_state(typeid(T));
    }

    // The managed T, or nullptr while there is none: before it is stored, and from the start of its destruction.
    template <typename T> T* try_state() const { return static_cast<T*>(find(typeid(T))); }

    // Ends the application: destroys the managed values one by one in the reverse order of storing, on the calling
    // thread, so that each goes while the values stored before it still exist. A value's destructor stops what it
    // owns (threads join there), which lets go of the copies of the handle that they hold. Called once by the
    // owner, on a thread that no managed value owns, when its event loop has ended; later calls do nothing.
    void end() const;

    // The file of the settings store, once the set-up has chosen it.
    std::optional<std::filesystem::path> settings_store_path() const;
    void set_settings_store_path(std::filesystem::path) const;

    // Whether both handles reach the same application.
    friend bool operator==(AppHandle const& left, AppHandle const& right) { return left.m_shared == right.m_shared; }

private:
    using Deleter = void (*)(void*);
    struct Shared;

    // Takes ownership of `value` when it gives true; otherwise the caller keeps it.
    bool insert(std::type_index, void* value, Deleter) const;
    void* find(std::type_index) const;
    [[noreturn]] static void missing_state(std::type_info const&);

    std::shared_ptr<Shared> m_shared;
};

} // namespace larkspire
