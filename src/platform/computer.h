// Which computer and which user the agent runs as, in the words the backend is told at sign-in.
#pragma once

#include <string>

namespace larkspire::platform {

// The computer's own host name, without a domain; "" when the system can't give it. Any thread.
std::string host_name();

// The login name of the user the process runs as; "" when the system can't give it. Any thread.
std::string user_name();

} // namespace larkspire::platform
