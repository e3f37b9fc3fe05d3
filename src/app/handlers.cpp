#include "app/handlers.h"

#include <fmt/format.h>

namespace larkspire::app {

void invoke_handler(AppHandle const&, framework::Invoke invoke)
{
    invoke.reply(std::unexpected(fmt::format("command {} not found", invoke.command)));
}

void on_menu_event(AppHandle const&, std::string const&) { }

void second_instance(AppHandle const&, std::vector<std::string>, std::string) { }

void on_run_event(AppHandle const&, framework::RunEvent&) { }

} // namespace larkspire::app
