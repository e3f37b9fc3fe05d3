#include "platform/linux/xdg_desktop_entries.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/try.h"
#include "platform/linux/user_home.h"
#include "platform/process.h"

namespace larkspire::platform::linux {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds tool_timeout { 10 };
constexpr std::size_t max_entry_bytes = 1024 * 1024;

std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r";
    auto const first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::optional<fs::path> absolute_variable(char const* name)
{
    char const* value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        return std::nullopt;
    return fs::path(value);
}

Result<> make_folder(fs::path const& folder)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return failure(fmt::format("create {}", folder.string()), error.message());
    return {};
}

Result<> write_entry(fs::path const& file, std::string const& text)
{
    TRY(make_folder(file.parent_path()));
    return write_file_atomically(file, text);
}

} // namespace

std::string desktop_string(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (char const c = text[i]) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case ' ':
            out += i == 0 ? "\\s" : " ";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

std::string exec_argument(std::string_view text)
{
    std::string out = "\"";
    for (char const c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out.push_back('\\');
        if (c == '%')
            out.push_back('%');
        out.push_back(c);
    }
    out += "\"";
    return out;
}

std::string desktop_entry_text(DesktopEntry const& entry)
{
    auto const& target = entry.target;
    std::string exec = exec_argument(target.executable.string());
    for (auto const& code : entry.exec_after)
        exec += " " + code;
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.4\n";
    text += "Name=" + desktop_string(target.name) + "\n";
    text += "Comment=" + desktop_string(target.comment) + "\n";
    text += "Exec=" + desktop_string(exec) + "\n";
    text += "Path=" + desktop_string(target.executable.parent_path().string()) + "\n";
    text += "Icon=" + desktop_string(target.icon) + "\n";
    text += "Terminal=false\n";
    for (auto const& [key, value] : entry.extra)
        text += key + "=" + value + "\n";
    return text;
}

Result<AutostartState> autostart_state_of(std::string_view text)
{
    bool in_group = false;
    bool seen_group = false;
    bool switched_off = false;
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto const line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.starts_with('[')) {
            in_group = line == "[Desktop Entry]";
            seen_group = seen_group || in_group;
            continue;
        }
        auto const equals = line.find('=');
        if (!in_group || line.starts_with('#') || equals == std::string_view::npos)
            continue;
        auto const key = trimmed(line.substr(0, equals));
        auto const value = trimmed(line.substr(equals + 1));
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
            switched_off = true;
    }
    if (!seen_group)
        return failure("read the start-at-login entry", "it has no [Desktop Entry] group");
    return switched_off ? AutostartState::SwitchedOff : AutostartState::Enabled;
}

XdgDesktopPaths XdgDesktopPaths::of_process(std::string identifier, std::string launcher_name)
{
    char const* home_variable = std::getenv("HOME");
    std::optional<std::string> const home = home_variable ? std::optional<std::string>(home_variable) : std::nullopt;
    XdgDesktopPaths paths { .config_home = {},
        .data_home = {},
        .identifier = std::move(identifier),
        .launcher_name = std::move(launcher_name),
        .refused = std::nullopt };
    for (auto [variable, relative, into] : { std::tuple { "XDG_CONFIG_HOME", fs::path(".config"), &paths.config_home },
             std::tuple { "XDG_DATA_HOME", fs::path(".local") / "share", &paths.data_home } }) {
        if (auto const set = absolute_variable(variable)) {
            *into = *set;
            continue;
        }
        auto found = folder_in_home(home, relative);
        if (!found && !paths.refused)
            paths.refused = found.error();
        *into = found ? std::move(*found) : shared_temp_folder() / relative;
    }
    return paths;
}

XdgDesktopEntries::XdgDesktopEntries(XdgDesktopPaths paths)
    : m_paths(std::move(paths))
{
}

fs::path XdgDesktopEntries::autostart_file() const
{
    return m_paths.config_home / "autostart" / (m_paths.identifier + ".desktop");
}

fs::path XdgDesktopEntries::applications_folder() const
{
    return m_paths.data_home / "applications";
}

fs::path XdgDesktopEntries::url_handler_file() const
{
    // Not the launcher's name: rewriting either never drops the other.
    return applications_folder() / (m_paths.identifier + ".desktop");
}

Result<AutostartState> XdgDesktopEntries::autostart_state() const
{
    if (m_paths.refused)
        return std::unexpected(*m_paths.refused);
    auto const text = TRY(read_regular_file(autostart_file(), max_entry_bytes));
    if (!text)
        return AutostartState::Missing;
    return autostart_state_of(*text);
}

Result<> XdgDesktopEntries::enable_autostart(LaunchTarget const& target)
{
    if (m_paths.refused)
        return std::unexpected(*m_paths.refused);
    return write_entry(autostart_file(),
        desktop_entry_text({ .target = target, .extra = { { "X-GNOME-Autostart-enabled", "true" } } }));
}

Result<> XdgDesktopEntries::disable_autostart()
{
    if (m_paths.refused)
        return std::unexpected(*m_paths.refused);
    std::error_code error;
    if (!fs::remove(autostart_file(), error) && error)
        return failure(fmt::format("remove {}", autostart_file().string()), error.message());
    return {};
}

Result<fs::path> XdgDesktopEntries::desktop_folder() const
{
    return xdg_desktop_folder();
}

Result<fs::path> xdg_desktop_folder()
{
    std::string const program = "xdg-user-dir";
    std::vector<std::string> const arguments { "DESKTOP" };
    auto const ran = TRY(run_program(program, arguments, tool_timeout));
    auto const folder = trimmed(std::string_view(ran.output).substr(0, ran.output.find('\n')));
    if (ran.exit_code != 0 || folder.empty() || folder.front() != '/')
        return failure("find the desktop folder", fmt::format("xdg-user-dir DESKTOP ended with {}", ran.exit_code));
    return fs::path(folder);
}

Result<fs::path> XdgDesktopEntries::write_shortcut(ShortcutLocation location, LaunchTarget const& target)
{
    if (m_paths.refused)
        return std::unexpected(*m_paths.refused);
    auto const folder = location == ShortcutLocation::Desktop ? TRY(desktop_folder()) : applications_folder();
    auto const file = folder / (m_paths.launcher_name + ".desktop");
    TRY(write_entry(file, desktop_entry_text({ .target = target })));
    // Desktops start only launchers on the desktop that may be executed.
    std::error_code error;
    fs::permissions(
        file, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add, error);
    if (error)
        return failure(fmt::format("make {} executable", file.string()), error.message());
    return file;
}

Result<> XdgDesktopEntries::register_url_scheme(std::string_view scheme, LaunchTarget const& target)
{
    if (m_paths.refused)
        return std::unexpected(*m_paths.refused);
    auto const mime_type = fmt::format("x-scheme-handler/{}", scheme);
    TRY(write_entry(url_handler_file(),
        desktop_entry_text({ .target = target,
            .exec_after = { "%u" },
            .extra = { { "NoDisplay", "true" }, { "MimeType", mime_type + ";" } } })));
    std::vector<std::string> const arguments { "default", url_handler_file().filename().string(), mime_type };
    auto const ran = TRY(run_program("xdg-mime", arguments, tool_timeout));
    if (ran.exit_code != 0)
        return failure(fmt::format("make {} the handler of {}", url_handler_file().filename().string(), mime_type),
            fmt::format("xdg-mime ended with {}", ran.exit_code));
    return {};
}

} // namespace larkspire::platform::linux
