#include "app/handlers.h"

#include <utility>

#include "app/commands.h"

namespace larkspire::app {

void invoke_handler(AppHandle const& app, framework::Invoke invoke)
{
    dispatch_command(app, std::move(invoke));
}

void on_menu_event(AppHandle const&, std::string const&) { }

void second_instance(AppHandle const&, std::vector<std::string>, std::string) { }

void on_run_event(AppHandle const&, framework::RunEvent&) { }

} // namespace larkspire::app
