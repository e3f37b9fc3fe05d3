// The completion message byte for byte, and the error an execution ends with after a stop.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpa/engine/completion.h"
#include "rpa/engine/end_of_execution.h"

namespace larkspire::rpa {
namespace {

using namespace std::chrono_literals;

ScriptError error_of(std::string message, ScriptErrorKind kind, std::optional<std::string> stack = std::nullopt)
{
    return ScriptError { std::move(message), std::move(stack), kind };
}

TEST(CompletionMessage, MembersInByteOrderWithNullOnlyWhereAllowed)
{
    EXPECT_EQ(json::dump(execution::completion_message("e1", std::nullopt, {}, {})),
        R"({"browser_extension_versions":{},"checklist":[],"error":null,"error_name":null,"execution_id":"e1",)"
        R"("messages":[],"outputs":{}})");

    ExecutionResults results;
    results.outputs["b"] = Json::array({ 1, 2 });
    results.outputs["a"] = Json({ { "z", 1 }, { "y", nullptr } });
    results.messages.push_back(Json({ { "text", "Klaar" }, { "level", "info" }, { "featureConfigKeys", nullptr } }));
    results.checklist.push_back(ChecklistReport { "step2", "done", std::nullopt });
    results.checklist.push_back(ChecklistReport { "step1", "failed", "Geen verbinding" });
    EXPECT_EQ(json::dump(execution::completion_message("e2",
                  error_of("x is not defined", ScriptErrorKind::from_name("ReferenceError")), results,
                  { { "FIREFOX", "2.1" }, { "CHROME", "2.0" } })),
        R"({"browser_extension_versions":{"CHROME":"2.0","FIREFOX":"2.1"},)"
        R"("checklist":[{"key":"step2","note":null,"status":"done"},{"key":"step1","note":"Geen verbinding","status":"failed"}],)"
        R"("error":"x is not defined","error_name":"ReferenceError","execution_id":"e2",)"
        R"("messages":[{"featureConfigKeys":null,"level":"info","text":"Klaar"}],)"
        R"("outputs":{"a":{"y":null,"z":1},"b":[1,2]}})");

    for (ScriptErrorKind kind : std::vector<ScriptErrorKind> { ScriptErrorKind::UserError,
             ScriptErrorKind::ExecutionStopped, ScriptErrorKind::ExecInterrupt, ScriptErrorKind::InternalError,
             ScriptErrorKind::TypeError, ScriptErrorKind::from_name("") }) {
        SCOPED_TRACE(std::string(kind.name()));
        EXPECT_EQ(
            execution::completion_message("e", error_of("m", kind), {}, {})["error_name"], std::string(kind.name()));
    }
}

TEST(FinalError, AStopReplacesTheErrorOfTheInterruptedScriptOnly)
{
    struct Case {
        std::optional<ScriptError> error;
        std::optional<StopReason> stop;
        std::optional<ScriptError> final;
    };
    auto const interrupted = error_of("interrupted", ScriptErrorKind::InternalError, "at main.js:3");
    auto const stopped = error_of("Uitvoering gestopt door gebruiker", ScriptErrorKind::ExecutionStopped);
    for (auto const& row : std::vector<Case> {
             { std::nullopt, std::nullopt, std::nullopt },
             { std::nullopt, StopReason::User, std::nullopt },
             { interrupted, std::nullopt, interrupted },
             { interrupted, StopReason::User, stopped },
             { interrupted, StopReason::Logout, stopped },
             { error_of("Geen tekst", ScriptErrorKind::UserError), StopReason::Logout, stopped },
             { interrupted, StopReason::TimeLimit,
                 error_of("Stopped after the execution ran for 590 seconds", ScriptErrorKind::InternalError) },
         }) {
        SCOPED_TRACE(row.error ? row.error->message : "no error");
        EXPECT_EQ(final_error(row.error, row.stop, 590s), row.final);
    }
    EXPECT_EQ(final_error(interrupted, StopReason::TimeLimit, 1500ms)->message,
        "Stopped after the execution ran for 1.5 seconds");
}

} // namespace
} // namespace larkspire::rpa
