// The execution's own host operations, the first group the dispatcher offers a call to: waiting (wait, sleep,
// checkpoint), the request's inputs (file inputs fetched once from the backend) and feature configuration,
// outputs, messages and checklist items for the completion, the progress windows' text line and checklist
// marks, the platform query and the default area. Records are logged with the target rpa::api; locks of the
// context are held only for a lookup, a copy or an insertion, never during a request, a sleep or a log call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/geometry.h"
#include "base/json.h"
#include "platform/code_page.h"
#include "rpa/api/operation_group.h"
#include "rpa/api/options.h"
#include "rpa/engine/progress_state.h"

namespace larkspire::rpa::api {

// The process-wide record of what the progress windows show, as these operations change it.
class ProgressDisplay {
public:
    virtual ~ProgressDisplay() = default;
    // While a progress state exists: under its lock, calls `change` with it and then, when the state differs from
    // what it was before, the state's listener with it (still under the lock). Without a state `change` is not
    // called. Any thread.
    virtual void update(std::function<void(ProgressState&)> const& change) = 0;
};

// The kind of a value as `input` and `config` check it: null → undefined, true/false → boolean, number,
// string, array and object → object.
InputType kind_of(Json const&);

// Passes when the value's kind is among the `type` option's kinds (in the order given; unset allows only
// string); else InternalError "{prefix} "{name}" is {kind}, expected {kinds joined by " or "}".
HostResult<> check_input_type(std::string_view prefix, std::string_view name, Json const& value,
    std::optional<json::OneOrMany<InputType>> const& type);

// An area argument: none for null; an object with the numbers x, y, width and height, or a list of four
// numbers, gives a Box, each number rounded half away from zero and clamped to 32 bits. Anything else is the
// argument error "data did not match any variant of untagged enum AreaArgument".
HostResult<std::optional<Box>> area_argument(HostCall const&, std::size_t index);

// A number as plain decimal text with the fewest digits that read back as it, never with an exponent:
// 1.5 → "1.5", 2.0 → "2", 1e21 → "1" and 21 zeros.
std::string plain_decimal(double);

// rpa::api::call_api, with the credentials (credentials.h) and createTmpFile (tmp_file.h).
class ExecutionOperations final : public OperationGroup {
public:
    // `progress` may be null: no progress windows, so progress and checklist marks change nothing.
    // `code_page` is the one of createTmpFile's texts; null: the system's.
    explicit ExecutionOperations(
        std::shared_ptr<ProgressDisplay> progress, std::shared_ptr<platform::CodePage const> code_page = {})
        : m_progress(std::move(progress))
        , m_code_page(code_page ? std::move(code_page) : platform::system_code_page())
    {
    }
    GroupResult call_api(RpaContext&, HostCall const&) override;

private:
    std::shared_ptr<ProgressDisplay> m_progress;
    std::shared_ptr<platform::CodePage const> m_code_page;
};

// The answer of an operation that this build cannot carry out yet.
std::unexpected<HostError> not_available(std::string_view name);

} // namespace larkspire::rpa::api
