#include "app/menu.h"

namespace larkspire::app {

void update_menu(AppHandle const&) { }

} // namespace larkspire::app
