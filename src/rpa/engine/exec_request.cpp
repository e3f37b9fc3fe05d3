#include "rpa/engine/exec_request.h"

namespace larkspire::rpa {

Result<ExecRequest> ExecRequest::from_json(Json value, json::ReadContext const& context)
{
    return json::read<ExecRequest>(std::move(value), context);
}

} // namespace larkspire::rpa
