#include "rpa/engine/exec_request.h"

namespace larkspire::rpa {

Result<ExecRequest> ExecRequest::from_json(Json value, json::ReadContext const& context)
{
    return json::read<ExecRequest>(std::move(value), context);
}

std::optional<std::string> execution_id_of(Json const& data)
{
    if (!data.is_object())
        return std::nullopt;
    auto const found = data.find("executionId");
    if (found == data.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

} // namespace larkspire::rpa
