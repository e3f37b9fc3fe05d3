// Credentials for scripts, fetched from the backend: `credential` (one part of a stored credential), and the
// sign-in by a code that the backend receives by e-mail (`credentialEmailStart`, `credentialEmailCode`). Every
// fetched secret and code joins the texts that the log pipeline masks before the script gets it. Records go to
// the target rpa::api. Execution thread; no lock is held during a request or a sleep.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "rpa/api/operation_group.h"

namespace larkspire::rpa::api {

class ProgressDisplay;

// The text as a JSON string, without the double quotes at its ends (every leading and trailing one is dropped).
std::string json_escaped(std::string_view text);
// Adds the text, its doubly JSON-escaped form, its debug-escaped form and its JSON-escaped form to the masked
// texts (those not there yet), longest first; an empty text adds nothing. Any thread.
void mask_secret(std::string_view text);
// The string member `member` of the backend's answer; else InternalError "The backend's answer has no {}".
HostResult<std::string> backend_answer_text(Json const& answer, std::string_view member);

CallResult credential(RpaContext&, HostCall const&);
CallResult credential_email_start(RpaContext&, HostCall const&);
// `progress` may be null (no progress windows).
CallResult credential_email_code(RpaContext&, ProgressDisplay* progress, HostCall const&);

} // namespace larkspire::rpa::api
