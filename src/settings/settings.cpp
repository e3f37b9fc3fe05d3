#include "settings/settings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/try.h"
#include "logs/log.h"

namespace larkspire::settings {

namespace {

constexpr std::string_view log_target = "larkspire_app_lib::settings";
// The file holds a few small records; anything larger is not ours to parse.
constexpr std::size_t max_file_size = 4 * 1024 * 1024;
// nlohmann's writer recurses, so a deeply nested value from the file would overflow the stack at the next save.
constexpr int max_depth = static_cast<int>(json::max_nesting);
constexpr std::size_t kept_corrupt_copies = 3;

Result<OrderedJson> parse_settings(std::string const& text)
{
    bool too_deep = false;
    auto limit_depth = [&too_deep](int depth, OrderedJson::parse_event_t, OrderedJson&) {
        too_deep = too_deep || depth >= max_depth; // The outermost value is at depth 0.
        return !too_deep;
    };
    try {
        auto values = OrderedJson::parse(text, limit_depth);
        if (too_deep)
            return failure("parse the settings", fmt::format("they are nested deeper than {} levels", max_depth));
        if (!values.is_object())
            return failure("parse the settings", "they are not a JSON object");
        return values;
    } catch (nlohmann::json::exception const& error) {
        return failure("parse the settings", error.what());
    }
}

// A time that sorts and is safe in file names everywhere: 20240131T154512Z.
std::string file_name_time(std::chrono::system_clock::time_point time)
{
    std::time_t const seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts {};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return std::string(text, length);
}

// Moves the file to "<name>.corrupt-<time>" without replacing an earlier one; gives the new path.
Result<std::filesystem::path> keep_aside(std::filesystem::path const& path)
{
    auto const base = fmt::format("{}.corrupt-{}", path.string(), file_name_time(std::chrono::system_clock::now()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path aside = attempt == 0 ? base : fmt::format("{}-{}", base, attempt);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return aside;
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL)
            return errno_failure(fmt::format("move {} aside", path.string()));
        // The file system can't refuse to replace; this folder is ours, so looking first is enough.
        std::error_code error;
        if (std::filesystem::exists(aside, error))
            continue;
        if (::rename(path.c_str(), aside.c_str()) == 0)
            return aside;
        return errno_failure(fmt::format("move {} aside", path.string()));
    }
    return failure(fmt::format("move {} aside", path.string()), "too many corrupt copies are kept already");
}

// Removes all but the newest `kept` of the file's corrupt copies, so that a file broken at every start doesn't fill
// the folder. Newest by the time the copy was made (the rename sets its change time), as a removed copy's name
// can be taken again; then by the name's time and number.
void prune_corrupt_copies(std::filesystem::path const& path, std::size_t kept)
{
    std::string const prefix = path.filename().string() + ".corrupt-";
    using Key = std::tuple<std::int64_t, std::string, int>;
    std::vector<std::pair<Key, std::filesystem::path>> copies;
    std::error_code error;
    auto const folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    for (auto const& entry : std::filesystem::directory_iterator(folder, error)) {
        std::string const name = entry.path().filename().string();
        if (!name.starts_with(prefix))
            continue;
        std::string_view rest = std::string_view(name).substr(prefix.size());
        int number = 0;
        if (auto dash = rest.find('-'); dash != std::string_view::npos) {
            std::from_chars(rest.data() + dash + 1, rest.data() + rest.size(), number);
            rest = rest.substr(0, dash);
        }
        struct stat status { };
        std::int64_t const changed = ::lstat(entry.path().c_str(), &status) == 0
            ? std::int64_t(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec
            : 0;
        copies.push_back({ Key { changed, std::string(rest), number }, entry.path() });
    }
    if (copies.size() <= kept)
        return;
    std::sort(copies.begin(), copies.end(), [](auto const& a, auto const& b) { return a.first > b.first; });
    for (std::size_t n = kept; n < copies.size(); ++n) {
        if (!std::filesystem::remove(copies[n].second, error) && error)
            LOG_WARNING(log_target, "Failed to remove {}: {}", copies[n].second.string(), error.message());
    }
}

// Whether the file is a regular one too large to be ours: it is kept aside like one that doesn't parse.
bool oversized(std::filesystem::path const& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && std::filesystem::file_size(path, error) > max_file_size
        && !error;
}

// The record under the key; nullopt when the key is missing or its value doesn't read as the record.
template <typename Record> std::optional<Record> read_record(SettingsStore& store, std::string_view key)
{
    auto value = store.value(key);
    if (!value)
        return std::nullopt;
    auto record = json::read<Record>(Json(std::move(*value)));
    if (!record)
        return std::nullopt;
    return std::move(*record);
}

OrderedJson optional_text_json(std::optional<std::string> const& text)
{
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

OrderedJson geometry_json(WindowGeometry const& geometry)
{
    return OrderedJson {
        { "x", geometry.x },
        { "y", geometry.y },
        { "width", geometry.width },
        { "height", geometry.height },
        { "isMaximized", geometry.is_maximized },
    };
}

} // namespace

SettingsStore::SettingsStore(std::filesystem::path file)
    : m_path(std::move(file))
    , m_values(OrderedJson::object())
{
    auto text = read_regular_file(m_path, max_file_size);
    if (!text && !oversized(m_path)) {
        LOG_ERROR(log_target, "{}; the settings start empty and the file is not saved over until the next start",
            text.error().message);
        m_unwritable = Error { fmt::format("Failed to save {}: it could not be read at start", m_path.string()) };
        return;
    }
    if (text && (!*text || (*text)->empty()))
        return;
    Result<OrderedJson> values = text ? parse_settings(**text) : std::unexpected(text.error());
    if (values) {
        m_values = std::move(*values);
        return;
    }
    if (auto aside = keep_aside(m_path)) {
        LOG_ERROR(log_target, "{}; kept the file as {} and started with empty settings", values.error().message,
            aside->string());
        prune_corrupt_copies(m_path, kept_corrupt_copies);
        return;
    } else {
        LOG_ERROR(log_target, "{}; {}, so it is not saved over until the next start", values.error().message,
            aside.error().message);
        m_unwritable = Error { fmt::format(
            "Failed to save {}: it could not be parsed or kept aside at start", m_path.string()) };
    }
}

std::optional<OrderedJson> SettingsStore::value(std::string_view key) const
{
    std::scoped_lock lock(m_values_mutex);
    auto found = m_values.find(key);
    if (found == m_values.end())
        return std::nullopt;
    return *found;
}

Result<> SettingsStore::put(std::string_view key, OrderedJson value)
{
    try {
        (void)value.dump();
    } catch (nlohmann::json::exception const& error) {
        return failure("turn the value into JSON", error.what());
    }
    std::scoped_lock lock(m_values_mutex);
    m_values[std::string(key)] = std::move(value);
    return {};
}

Result<> SettingsStore::save()
{
    std::scoped_lock save_lock(m_save_mutex);
    if (m_unwritable)
        return std::unexpected(*m_unwritable);
    std::string text;
    {
        std::scoped_lock lock(m_values_mutex);
        try {
            text = m_values.dump(2);
        } catch (nlohmann::json::exception const& error) {
            return failure("turn the settings into JSON", error.what());
        }
    }
    text += '\n';
    // A file the next start would refuse to read would cost every setting: the old one stays instead.
    if (text.size() > max_file_size)
        return failure(fmt::format("save {}", m_path.string()),
            fmt::format("the settings would be larger than {} bytes", max_file_size));
    return write_file_atomically(m_path, text);
}

SettingsStore& open_store(std::filesystem::path const& file)
{
    struct Registry {
        std::mutex mutex;
        std::map<std::filesystem::path, std::unique_ptr<SettingsStore>> stores;
    };
    // Never destroyed: a thread that still uses a store while the process exits finds it intact.
    static auto* const registry = new Registry;

    std::error_code error;
    auto key = std::filesystem::weakly_canonical(file, error);
    if (error)
        key = file.lexically_normal();
    std::scoped_lock lock(registry->mutex);
    auto& store = registry->stores[key];
    if (!store)
        store = std::make_unique<SettingsStore>(file);
    return *store;
}

std::optional<std::string> get(SettingsStore& store, std::string_view key)
{
    auto value = store.value(key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

std::optional<bool> get_bool(SettingsStore& store, std::string_view key)
{
    auto value = store.value(key);
    if (!value || !value->is_boolean())
        return std::nullopt;
    return value->get<bool>();
}

void set(SettingsStore& store, std::string_view key, OrderedJson value)
{
    auto saved = [&]() -> Result<> {
        TRY(store.put(key, std::move(value)));
        return store.save();
    }();
    if (!saved)
        LOG_ERROR(log_target, "Failed to save setting {}: {}", key, saved.error().message);
}

void set_bool(SettingsStore& store, std::string_view key, bool value)
{
    set(store, key, value);
}

ProgressPlacement progress_placement(SettingsStore& store)
{
    // The reader also takes the object form of the same choice, {"bottomLeft": null}.
    return read_record<ProgressPlacement>(store, keys::progress_placement).value_or(ProgressPlacement::TopRight);
}

void set_progress_placement(SettingsStore& store, ProgressPlacement placement)
{
    set(store, keys::progress_placement, json::name_of(placement));
}

std::optional<PendingUpdate> read_pending_update(SettingsStore& store)
{
    return read_record<PendingUpdate>(store, keys::pending_update);
}

void save_pending_update(SettingsStore& store, std::optional<PendingUpdate> const& update)
{
    if (!update) {
        set(store, keys::pending_update, nullptr);
        return;
    }
    set(store, keys::pending_update,
        OrderedJson {
            { "from", update->from },
            { "to", update->to },
            { "isAutomatic", update->is_automatic },
        });
}

std::optional<WindowGeometry> read_main_window_geometry(SettingsStore& store)
{
    return read_record<WindowGeometry>(store, keys::main_window);
}

void save_main_window_geometry(SettingsStore& store, MainWindowView* window, bool cloud_mode)
{
    if (cloud_mode || window == nullptr)
        return;
    auto minimized = window->is_minimized();
    if (!minimized || *minimized)
        return;
    auto const stored = read_main_window_geometry(store);
    WindowGeometry geometry;
    if (auto maximized = window->is_maximized(); maximized && *maximized) {
        // A maximised window's own place says nothing of where it goes when un-maximised: keep the stored one.
        if (!stored)
            return;
        geometry = *stored;
        geometry.is_maximized = true;
    } else {
        auto scale = window->scale_factor();
        auto position = window->outer_position();
        auto size = window->inner_size();
        // A scale that isn't a positive number would store a size of infinity or NaN, which JSON writes as null.
        if (!scale || !position || !size || !std::isfinite(*scale) || *scale <= 0)
            return;
        geometry = {
            .x = static_cast<double>(position->x),
            .y = static_cast<double>(position->y),
            .width = size->width / *scale,
            .height = size->height / *scale,
            .is_maximized = false,
        };
    }
    if (geometry == stored)
        return;
    set(store, keys::main_window, geometry_json(geometry));
}

void save_identity(SettingsStore& store, Identity const& identity)
{
    if (auth::read_identity(store) == identity)
        return;
    set(store, keys::identity,
        OrderedJson {
            { "computerId", identity.computer_id },
            { "computerName", identity.computer_name },
            { "userId", optional_text_json(identity.user_id) },
            { "userName", optional_text_json(identity.user_name) },
            { "organizationId", identity.organization_id },
            { "organizationName", identity.organization_name },
        });
}

} // namespace larkspire::settings

namespace larkspire::auth {

std::optional<settings::Identity> read_identity(settings::SettingsStore& store)
{
    return settings::read_record<settings::Identity>(store, settings::keys::identity);
}

} // namespace larkspire::auth

namespace larkspire::windows {

namespace {

// Rounds to a whole pixel within the 32-bit range; NaN is 0.
std::int32_t to_pixel(double value)
{
    if (std::isnan(value))
        return 0;
    constexpr double lowest = std::numeric_limits<std::int32_t>::min();
    constexpr double highest = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(std::round(value), lowest, highest));
}

bool contains(settings::MonitorArea const& monitor, double x, double y)
{
    double const left = monitor.position.x;
    double const top = monitor.position.y;
    return left <= x && x < left + monitor.size.width && top <= y && y < top + monitor.size.height;
}

} // namespace

void restore_main_window(settings::SettingsStore& store, settings::RestorableWindow& window)
{
    if (auto geometry = settings::read_main_window_geometry(store))
        restore_main_window(*geometry, window);
}

void restore_main_window(settings::WindowGeometry const& geometry, settings::RestorableWindow& window)
{
    auto restored = [&]() -> Result<> {
        // The title bar's left end must be on a monitor, or the user can't reach the window (an unplugged monitor).
        auto monitors = window.monitors();
        bool const visible = monitors && std::ranges::any_of(*monitors, [&](settings::MonitorArea const& monitor) {
            return contains(monitor, geometry.x + 50, geometry.y + 15);
        });
        settings::LogicalSize const size { geometry.width, geometry.height };
        if (visible) {
            TRY(window.set_outer_position({ to_pixel(geometry.x), to_pixel(geometry.y) }));
            TRY(window.set_inner_size(size));
        } else {
            TRY(window.set_inner_size(size));
            TRY(window.center());
        }
        if (geometry.is_maximized)
            TRY(window.maximize());
        return {};
    }();
    if (!restored)
        LOG_ERROR(
            "larkspire_app_lib::windows", "Failed to restore the main window's place: {}", restored.error().message);
}

} // namespace larkspire::windows
