// createTmpFile: content that a script passes as Base64 written to a new file in the execution's temporary
// folder, named by a fresh UUID (32 hex digits) and the extension the script gives ("txt" for none). With the
// option `text` the content is UTF-8 text, written with CR LF line ends in the system's code page.
#pragma once

#include <string>
#include <string_view>

#include "platform/code_page.h"
#include "rpa/api/operation_group.h"

namespace larkspire::rpa::api {

// InternalError "Failed to create temporary file: {}".
std::unexpected<HostError> tmp_file_error(std::string_view cause);

// Every CR LF becomes LF, then every LF becomes CR LF; a lone CR stays.
std::string crlf_line_ends(std::string_view text);

// The path of the new file, as text.
CallResult create_tmp_file(RpaContext&, HostCall const&, platform::CodePage const&);

} // namespace larkspire::rpa::api
