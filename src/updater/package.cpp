#include "updater/package.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "base/build_settings.h"
#include "base/try.h"
#include "platform/process.h"
#include "platform/user_key.h"
#include "updater/version.h"

namespace larkspire::updater::package {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t max_executable_bytes = 512 * 1024 * 1024;
constexpr std::size_t read_chunk_bytes = 1024 * 1024;
constexpr auto wait_for_agent = 60s;

struct ArchiveReader {
    ::archive* handle = ::archive_read_new();
    ~ArchiveReader() { ::archive_read_free(handle); }
    std::string error() const
    {
        char const* text = ::archive_error_string(handle);
        return text == nullptr ? "the archive is damaged" : text;
    }
};

bool is_semantic_version(std::string_view text)
{
    auto const version = Version::parse(text);
    return version && version->text() == text;
}

std::filesystem::path with_suffix(std::filesystem::path const& path, std::string_view suffix)
{
    return path.parent_path() / ("." + path.filename().string() + std::string(suffix));
}

} // namespace

Result<std::string> executable_of(std::string_view archive)
{
    constexpr auto action = "read the update package";
    ArchiveReader reader;
    ::archive_read_support_filter_gzip(reader.handle);
    ::archive_read_support_format_tar(reader.handle);
    if (::archive_read_open_memory(reader.handle, archive.data(), archive.size()) != ARCHIVE_OK)
        return failure(action, reader.error());
    ::archive_entry* entry = nullptr;
    while (true) {
        int const status = ::archive_read_next_header(reader.handle, &entry);
        if (status == ARCHIVE_EOF)
            return failure(action, fmt::format("it holds no file {}", executable_name));
        if (status != ARCHIVE_OK)
            return failure(action, reader.error());
        std::string_view name = ::archive_entry_pathname(entry) == nullptr ? "" : ::archive_entry_pathname(entry);
        if (name.starts_with("./"))
            name.remove_prefix(2);
        if (name != executable_name)
            continue;
        if (::archive_entry_filetype(entry) != AE_IFREG)
            return failure(action, fmt::format("its {} is not a regular file", executable_name));
        auto const size = ::archive_entry_size(entry);
        if (size < 0 || static_cast<std::uint64_t>(size) > max_executable_bytes)
            return failure(action, fmt::format("its {} is too large", executable_name));
        // Grown as the bytes arrive: a header may announce far more than the archive holds.
        auto const announced = static_cast<std::size_t>(size);
        std::string bytes;
        bytes.reserve(std::min(announced, read_chunk_bytes));
        std::vector<char> chunk(std::min(announced, read_chunk_bytes));
        while (bytes.size() < announced) {
            auto const count
                = ::archive_read_data(reader.handle, chunk.data(), std::min(chunk.size(), announced - bytes.size()));
            if (count < 0)
                return failure(action, reader.error());
            if (count == 0)
                return failure(action, fmt::format("its {} is cut short", executable_name));
            bytes.append(chunk.data(), static_cast<std::size_t>(count));
        }
        return bytes;
    }
}

Result<std::filesystem::path> install_root_of(std::filesystem::path const& executable)
{
    auto const folder = executable.parent_path();
    auto const root = folder.parent_path();
    std::error_code error;
    auto const link = root / current_link;
    if (!std::filesystem::is_symlink(link, error)
        || !std::filesystem::equivalent(std::filesystem::canonical(link, error), folder, error) || error)
        return failure("find the app's install folder",
            fmt::format("{} does not run from a version folder that {} links to", executable.string(), link.string()));
    return root;
}

platform::LaunchTarget launch_target_of(std::filesystem::path const& executable)
{
    auto const& settings = build_settings();
    platform::LaunchTarget target {
        .executable = executable,
        .name = settings.product_name,
        .comment = settings.product_name,
        .icon = settings.identifier,
    };
    if (auto root = install_root_of(executable))
        target.executable = *root / current_link / executable.filename();
    return target;
}

void remove_old_versions(std::filesystem::path const& root, std::span<std::string const> keep)
{
    std::error_code error;
    std::vector<std::filesystem::path> old;
    for (std::filesystem::directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error)) {
        auto const name = entry->path().filename().string();
        std::error_code type_error;
        if (!entry->is_symlink(type_error) && entry->is_directory(type_error) && is_semantic_version(name)
            && std::ranges::find(keep, name) == keep.end())
            old.push_back(entry->path());
    }
    for (auto const& folder : old)
        std::filesystem::remove_all(folder, error);
}

Result<> start_installer(std::string_view archive, std::filesystem::path const& root, bool show_progress)
{
    auto const bytes = TRY(executable_of(archive));
    auto const installer = TRY(platform::write_private_executable(executable_name, bytes));
    std::vector<std::string> const arguments { "--install", root.string(), "--after",
        std::to_string(platform::process_id()) };
    platform::EnvironmentChanges environment { { std::string(show_progress_variable), std::nullopt } };
    if (show_progress)
        environment[std::string(show_progress_variable)] = "1";
    auto started = platform::start_program(installer, arguments, environment);
    if (!started)
        platform::remove_private_executable(installer);
    return started;
}

std::optional<InstallArguments> install_arguments(std::span<std::string const> arguments)
{
    if (arguments.size() < 3 || arguments[1] != "--install" || arguments[2].empty())
        return std::nullopt;
    InstallArguments install { .root = arguments[2], .after = std::nullopt };
    if (arguments.size() == 5 && arguments[3] == "--after") {
        std::uint32_t pid = 0;
        auto const& text = arguments[4];
        auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
        if (error == std::errc() && end == text.data() + text.size())
            install.after = pid;
    }
    return install;
}

Result<std::filesystem::path> install_version(
    std::filesystem::path const& root, std::string_view version, std::filesystem::path const& executable)
{
    auto const action = fmt::format("install version {} into {}", version, root.string());
    // The folder's name comes from the version: only a semantic version may make it.
    if (!is_semantic_version(version))
        return failure(action, "the version is not a semantic version");
    std::error_code error;
    std::filesystem::create_directories(root, error);
    if (error)
        return failure(action, error.message());
    auto const folder = root / std::string(version);
    auto const partial = with_suffix(folder, ".partial");
    std::filesystem::remove_all(partial, error);
    std::filesystem::create_directory(partial, error);
    if (!error)
        std::filesystem::copy_file(executable, partial / executable_name, error);
    if (!error)
        std::filesystem::permissions(partial / executable_name,
            std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec
                | std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
            error);
    if (error)
        return failure(action, error.message());
    // A folder of this version left by an earlier install goes; the running agent never runs from it, since an
    // update is always to another version.
    std::filesystem::remove_all(folder, error);
    std::filesystem::rename(partial, folder, error);
    if (error)
        return failure(action, error.message());
    // The link switches in one rename, so that every start finds either the old version or the new one.
    auto const link = root / current_link;
    auto const next_link = with_suffix(link, ".next");
    std::filesystem::remove(next_link, error);
    std::filesystem::create_directory_symlink(std::string(version), next_link, error);
    if (!error)
        std::filesystem::rename(next_link, link, error);
    if (error)
        return failure(action, error.message());
    return link / executable_name;
}

namespace {

// The installer's work; gives the exit code.
int install_and_start(InstallArguments const& install, platform::DesktopEntries& entries)
{
    auto const& version = build_settings().version;
    bool const show_progress = [] {
        char const* value = std::getenv(show_progress_variable.data());
        // "1": an update the user asked for; "install": the first install, started by the copy for all users.
        return value != nullptr && (std::string_view(value) == "1" || std::string_view(value) == "install");
    }();
    if (show_progress)
        std::fprintf(stderr, "Installing %s into %s\n", version.c_str(), install.root.c_str());
    if (install.after && !platform::wait_for_process_end(*install.after, wait_for_agent))
        std::fprintf(stderr, "The app (process %u) hasn't ended, installing all the same\n", *install.after);
    auto const self = platform::executable_path();
    if (!self) {
        std::fprintf(stderr, "%s\n", self.error().message.c_str());
        return 1;
    }
    std::error_code no_link;
    auto const previous = std::filesystem::read_symlink(install.root / current_link, no_link).filename().string();
    auto const installed = install_version(install.root, version, *self);
    if (!installed) {
        std::fprintf(stderr, "%s\n", installed.error().message.c_str());
        return 1;
    }
    // The user's key names the own copy's folder, where the copy for all users finds it from now on.
    std::error_code unknown;
    auto const folder = std::filesystem::absolute(install.root / current_link, unknown).lexically_normal();
    if (auto recorded = platform::write_user_key_default(build_settings().product_name, folder.string()); !recorded)
        std::fprintf(stderr, "Failed to record the app's folder: %s\n", recorded.error().message.c_str());
    // Without a tray a second start brings the window back: the menu's launcher makes that start.
    if (auto launcher
        = entries.write_shortcut(platform::ShortcutLocation::StartMenu, launch_target_of(folder / executable_name));
        !launcher)
        std::fprintf(
            stderr, "Failed to write the applications menu's launcher: %s\n", launcher.error().message.c_str());
    // The previous version stays for a way back; older ones go.
    std::vector<std::string> const kept { version, previous };
    remove_old_versions(install.root, kept);
    auto const started
        = platform::start_program(*installed, {}, { { std::string(show_progress_variable), std::nullopt } });
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().message.c_str());
        return 1;
    }
    if (show_progress)
        std::fprintf(stderr, "Installed %s, started %s\n", version.c_str(), installed->c_str());
    return 0;
}

} // namespace

int run_installer(InstallArguments const& install, platform::DesktopEntries& entries)
{
    int const code = install_and_start(install, entries);
    // The unpacked package, when this runs from one, is not needed any more, whatever the outcome: nothing runs it
    // again, and a package may be half a gigabyte.
    if (auto const self = platform::executable_path())
        platform::remove_private_executable(*self);
    return code;
}

} // namespace larkspire::updater::package
