#include "app/entry.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "app/application.h"
#include "app/cloud_mode.h"
#include "app/command_line.h"
#include "app/handlers.h"
#include "app/setup.h"
#include "app/start_at_login.h"
#include "base/build_settings.h"
#include "base/thread.h"
#include "framework/event_loop_frame.h"
#include "http/user_agent.h"
#include "install/all_users_copy.h"
#include "logs/log.h"
#include "logs/log_file.h"
#include "logs/panic.h"
#include "native_messaging/host.h"
#include "platform/linux/gtk_app_frame.h"
#include "platform/linux/xdg_folders.h"
#include "platform/platform_word.h"
#include "platform/process.h"
#include "updater/package.h"

namespace larkspire::app {

namespace {

constexpr int failed_start_exit_code = 101;
constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

// The context is built on a thread of its own with a large stack, as the frame's generated configuration may
// need more stack than the main thread has left. A failure to build it is reported on standard error, since
// logging is not set up yet.
std::optional<framework::Context> build_context()
{
    std::optional<framework::Context> context;
    std::exception_ptr panic;
    auto thread = NamedThread::start("",
        [&](std::stop_token) {
            try {
                context = make_context(build_settings());
            } catch (...) {
                panic = std::current_exception();
            }
        },
        { .stack_size = context_stack_size });
    // A panic: the hook logs it and ends the process with exit code 101.
    if (!thread)
        throw std::runtime_error(fmt::format("unable to create thread with 8MiB stack: {}", thread.error().message));
    thread->join();
    if (panic) {
        std::fputs("The generated context panicked during creation\n", stderr);
        return std::nullopt;
    }
    return context;
}

// A data folder in the shared temporary folder, which stands in for a missing home, must be the user's own: false,
// with the reason on standard error (the log would lie in that folder), when it is not.
bool usable_shared_folder(platform::linux::XdgFolders const& folders)
{
    if (!folders.in_shared_folder())
        return true;
    auto const created = folders.create_app_data_folder();
    if (!created)
        std::fprintf(stderr, "%s\n", created.error().message.c_str());
    return created.has_value();
}

// The frame with web-view windows when a display can be opened. Without one, the frame without windows: the set-up
// then fails where it needs a window, and a start without windows still logs why.
std::unique_ptr<framework::AppFrame> open_frame(std::vector<std::string> const& arguments)
{
    std::error_code unknown;
    auto frame = platform::linux::open_gtk_app_frame({
        .arguments = arguments,
        .working_folder = std::filesystem::current_path(unknown).string(),
        .app_data_folder
        = platform::linux::XdgFolders(build_settings().identifier, platform::linux::XdgEnvironment::of_process())
              .app_data_folder(),
    });
    if (frame)
        return std::move(*frame);
    std::fprintf(stderr, "Running without windows: %s\n", frame.error().message.c_str());
    return std::make_unique<framework::EventLoopFrame>();
}

// An application that can't be built (its data folder can't be used, an agent that neither answers nor ends holds
// the single-instance lock) says why on standard error, in the log as far as one can be written, and, outside
// cloud mode where nobody looks at the screen, in a dialog that the user closes.
void report_failed_build(framework::AppFrame& frame, std::string const& reason)
{
    std::fprintf(stderr, "%s\n", reason.c_str());
    LOG_ERROR("larkspire_app_lib", "{}", reason);
    // Logging starts with the set-up, which won't come: the line goes out with the other early ones.
    log_upload::init_log_dir(
        platform::linux::XdgFolders(build_settings().identifier, platform::linux::XdgEnvironment::of_process()));
    if (cloud_mode())
        return;
    (void)frame.show_dialog_and_wait({
        .title = "Larkspire kan niet starten",
        .text = fmt::format("Larkspire kan niet starten:\n\n{}", reason),
        .kind = framework::DialogKind::Error,
    });
}

} // namespace

int main_entry(int argc, char const* const* argv)
{
    platform::ignore_broken_pipe();
    auto const arguments = read_command_line(argc, argv);
    auto const markers = build_settings().host_mode_markers();
    if (selects_host_mode(arguments, markers)) {
        platform::linux::XdgFolders const folders(
            build_settings().identifier, platform::linux::XdgEnvironment::of_process());
        // Without a home another user could have made the folder first: its marker would lead to their listener.
        if (!usable_shared_folder(folders))
            return 1;
        native_messaging::host::run(folders);
    }
    // An update package's executable, or a user's first install: it installs itself and starts the agent.
    if (auto install = updater::package::install_arguments(arguments))
        return updater::package::run_installer(*install, desktop_entries());
    return run(argc, argv);
}

int run(int argc, char const* const* argv)
{
    logs::install_panic_hook();
    auto context = build_context();
    if (!context)
        return failed_start_exit_code;
    http::set_user_agent(http::format_user_agent(build_settings().version, platform::platform_word));
    // Neither a DPI awareness call nor an AppUserModelID exists on Linux: X11 never scales a program's coordinates,
    // and desktops group windows by their .desktop file.

    auto arguments = read_command_line(argc, argv);
    if (selects_cloud_mode(arguments))
        switch_on_cloud_mode();
    if (!cloud_mode() && install::hand_over_to_own_copy(arguments))
        return 0;

    // Without a home another user could have made the folder first, and held the instance lock in it.
    if (!usable_shared_folder(
            platform::linux::XdgFolders(build_settings().identifier, platform::linux::XdgEnvironment::of_process())))
        return failed_start_exit_code;

    // Sets up OpenSSL's default provider once for the whole process; a later call does nothing.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

    auto frame = open_frame(arguments);
    register_application(*frame, *context, std::move(arguments));
    if (auto built = frame->build(std::move(*context)); !built) {
        report_failed_build(*frame, built.error().message);
        return failed_start_exit_code;
    }
    auto const code = frame->run(on_run_event);
    if (code == failed_start_exit_code)
        on_failed_start(frame->app());
    // Before the frame goes, as the threads that stop here may still post to it.
    shut_down(frame->app());
    frame->finish(code);
    return code;
}

} // namespace larkspire::app
