// The settings store: one JSON object in settings.json, read and written key by key, and the records kept there
// (progress-window corner, pending update, main window's place, identity). Getters fall back to a default
// silently; setters save at once and log their failure under "larkspire_app_lib::settings".
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/geometry.h"
#include "base/json.h"
#include "base/result.h"

namespace larkspire::settings {

inline constexpr std::string_view file_name = "settings.json";

namespace keys {
inline constexpr std::string_view progress_placement = "progressPlacement";
inline constexpr std::string_view pending_update = "pendingUpdate";
inline constexpr std::string_view ws_last_fallback = "wsLastFallback";
inline constexpr std::string_view automatic_update_version = "automaticUpdateVersion";
inline constexpr std::string_view main_window = "mainWindow";
inline constexpr std::string_view identity = "identity";
inline constexpr std::string_view proxy = "proxy";
inline constexpr std::string_view detected_proxy = "detectedProxy";
inline constexpr std::string_view autostart = "autostart";
} // namespace keys

// The in-memory copy of one settings file. Loading never fails:
// - a missing or empty file gives an empty object;
// - a file that isn't a JSON object is moved aside as "settings.json.corrupt-<UTC time>", and the store starts
//   empty;
// - a file that can't be read (or moved aside) is left alone: the store starts empty and refuses to save over it
//   for the rest of the run, so one bad start doesn't destroy the user's settings.
// A save replaces the file atomically (temporary file, fsync, rename, fsync of the folder), so a crash or a full
// disk leaves either the old or the new content. Thread-safe; getters never wait for the disk.
class SettingsStore {
public:
    explicit SettingsStore(std::filesystem::path file);
    SettingsStore(SettingsStore const&) = delete;
    SettingsStore& operator=(SettingsStore const&) = delete;

    std::filesystem::path const& path() const { return m_path; }
    // A copy of the key's value; nullopt when the key is missing.
    std::optional<OrderedJson> value(std::string_view key) const;
    // Puts the value in memory only; save() writes it. A new key goes last; an existing key keeps its place.
    // Fails, leaving the store unchanged, when the value can't be written as JSON (a string that isn't UTF-8).
    Result<> put(std::string_view key, OrderedJson value);
    // Writes the whole object, keys this program doesn't know included.
    Result<> save();

private:
    std::filesystem::path m_path;
    std::optional<Error> m_unwritable; // Why the file must not be saved over, when it must not.
    mutable std::mutex m_values_mutex;
    OrderedJson m_values;    // Always an object.
    std::mutex m_save_mutex; // Saves one at a time, each with the object as it is when its turn comes.
};

// The process-wide store of the file: the first open loads it, later opens of the same file return the same
// store, so every subsystem sees the others' changes at once. The store lives until the process ends.
SettingsStore& open_store(std::filesystem::path const& file);

// The key's value when it is a JSON string, else nullopt.
std::optional<std::string> get(SettingsStore&, std::string_view key);
// The key's value when it is a JSON boolean, else nullopt; callers take nullopt as false.
std::optional<bool> get_bool(SettingsStore&, std::string_view key);
// Puts the value under the key and saves; a failure is logged, and the value stays in memory. A value that
// can't be written as JSON (a string that isn't UTF-8) is logged the same way and leaves the store unchanged.
void set(SettingsStore&, std::string_view key, OrderedJson value);
void set_bool(SettingsStore&, std::string_view key, bool value);

// The corner of the progress windows; TopRight is the default.
enum class ProgressPlacement { TopRight, TopLeft, BottomRight, BottomLeft, Off };
constexpr auto json_enum(json::Tag<ProgressPlacement>)
{
    return json::enumeration<ProgressPlacement>("topRight", "topLeft", "bottomRight", "bottomLeft", "off");
}

ProgressPlacement progress_placement(SettingsStore&);
void set_progress_placement(SettingsStore&, ProgressPlacement);

// An update install that was started and is to be confirmed at the next start.
struct PendingUpdate {
    std::string from; // The version that started the install.
    std::string to;   // The version being installed.
    bool is_automatic = false;
    friend bool operator==(PendingUpdate const&, PendingUpdate const&) = default;
};
constexpr auto json_record(json::Tag<PendingUpdate>)
{
    return json::record<PendingUpdate>("PendingUpdate", json::required("from", &PendingUpdate::from),
        json::required("to", &PendingUpdate::to), json::required("isAutomatic", &PendingUpdate::is_automatic));
}

std::optional<PendingUpdate> read_pending_update(SettingsStore&);
// nullopt stores JSON null: the key stays.
void save_pending_update(SettingsStore&, std::optional<PendingUpdate> const&);

// The main window's place: outer position in physical pixels, inner size in logical pixels.
struct WindowGeometry {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool is_maximized = false;
    friend bool operator==(WindowGeometry const&, WindowGeometry const&) = default;
};
constexpr auto json_record(json::Tag<WindowGeometry>)
{
    return json::record<WindowGeometry>("WindowGeometry", json::required("x", &WindowGeometry::x),
        json::required("y", &WindowGeometry::y), json::required("width", &WindowGeometry::width),
        json::required("height", &WindowGeometry::height),
        json::required("isMaximized", &WindowGeometry::is_maximized));
}

std::optional<WindowGeometry> read_main_window_geometry(SettingsStore&);

using larkspire::LogicalSize;
using PhysicalPosition = Point;
using PhysicalSize = Size;
struct MonitorArea {
    PhysicalPosition position;
    PhysicalSize size;
};

// What saving the geometry asks of the main window. Called on the thread that owns the window.
class MainWindowView {
public:
    virtual ~MainWindowView() = default;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<bool> is_maximized() = 0;
    virtual Result<PhysicalPosition> outer_position() = 0;
    virtual Result<PhysicalSize> inner_size() = 0;
    virtual Result<double> scale_factor() = 0; // Physical pixels per logical pixel.
};

// What restoring the geometry does to the main window. Called on the thread that owns the window.
class RestorableWindow {
public:
    virtual ~RestorableWindow() = default;
    // Every monitor, with its position and size in physical pixels.
    virtual Result<std::vector<MonitorArea>> monitors() = 0;
    virtual Result<> set_outer_position(PhysicalPosition) = 0;
    virtual Result<> set_inner_size(LogicalSize) = 0;
    virtual Result<> center() = 0; // On its current monitor.
    virtual Result<> maximize() = 0;
};

// Stores the main window's place under "mainWindow" when it differs from the stored one. window: nullptr when
// there is no main window. Does nothing in cloud mode, for a minimised window, or when the window can't tell.
void save_main_window_geometry(SettingsStore&, MainWindowView* window, bool cloud_mode);

// Who this computer is for the backend.
struct Identity {
    std::string computer_id;
    std::string computer_name;
    std::optional<std::string> user_id;
    std::optional<std::string> user_name;
    std::string organization_id;
    std::string organization_name;
    friend bool operator==(Identity const&, Identity const&) = default;
};
constexpr auto json_record(json::Tag<Identity>)
{
    return json::record<Identity>("Identity", json::required("computerId", &Identity::computer_id),
        json::required("computerName", &Identity::computer_name), json::optional("userId", &Identity::user_id),
        json::optional("userName", &Identity::user_name), json::required("organizationId", &Identity::organization_id),
        json::required("organizationName", &Identity::organization_name));
}

// Writes the identity under "identity" unless the stored one is equal in all six fields.
void save_identity(SettingsStore&, Identity const&);

} // namespace larkspire::settings

namespace larkspire::auth {

// The stored identity; nullopt when there is none or it lacks a needed field.
std::optional<settings::Identity> read_identity(settings::SettingsStore&);

} // namespace larkspire::auth

namespace larkspire::windows {

// Puts the freshly built main window back where the stored geometry says; with none stored, the window stays as
// built. A failing step ends the restore and is logged; the window stays as far as it got.
void restore_main_window(settings::SettingsStore&, settings::RestorableWindow&);
// The same with a given geometry.
void restore_main_window(settings::WindowGeometry const&, settings::RestorableWindow&);

} // namespace larkspire::windows
