#include "app/handlers.h"

#include <utility>

#include "app/commands.h"
#include "auth/token_life.h"

namespace larkspire::app {

void invoke_handler(AppHandle const& app, framework::Invoke invoke)
{
    dispatch_command(app, std::move(invoke));
}

// FIXME: the other items come with the menus; log_out is the one the sign-out already needs.
void on_menu_event(AppHandle const& app, std::string const& item_id)
{
    if (item_id == "log_out")
        auth::logout(app);
}

void second_instance(AppHandle const&, std::vector<std::string>, std::string) { }

void on_run_event(AppHandle const&, framework::RunEvent&) { }

} // namespace larkspire::app
