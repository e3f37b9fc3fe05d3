#include "rpa/engine/completion.h"

#include <exception>

#include "logs/log.h"

namespace larkspire::rpa::execution {

namespace {

Json build(std::string_view execution_id, std::optional<ScriptError> const& error, ExecutionResults const& results,
    std::map<std::string, std::string> const& extension_versions)
{
    Json checklist = Json::array();
    for (auto const& line : results.checklist) {
        checklist.push_back(Json {
            { "key", line.key },
            { "status", line.status },
            { "note", line.note ? Json(*line.note) : Json() },
        });
    }
    Json completion = Json::object();
    completion["execution_id"] = execution_id;
    completion["error"] = error ? Json(error->message) : Json();
    completion["error_name"] = error ? Json(error->kind.name()) : Json();
    completion["outputs"] = Json(results.outputs);
    completion["messages"] = Json(results.messages);
    completion["checklist"] = std::move(checklist);
    completion["browser_extension_versions"] = Json(extension_versions);
    return completion;
}

} // namespace

Json completion_message(std::string_view execution_id, std::optional<ScriptError> const& error,
    ExecutionResults const& results, std::map<std::string, std::string> const& extension_versions)
{
    try {
        return build(execution_id, error, results, extension_versions);
    } catch (std::exception const& failure) {
        LOG_ERROR("rpa", "The completion of {} can't be serialized: {}", execution_id, failure.what());
        return Json {
            { "execution_id", execution_id },
            { "error", failure.what() },
            { "error_name", "InternalError" },
            { "outputs", Json::object() },
        };
    }
}

} // namespace larkspire::rpa::execution
