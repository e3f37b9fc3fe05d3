#include "rpa/api/credentials.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/try.h"
#include "base/utf8.h"
#include "logs/log.h"
#include "logs/log_state.h"
#include "rpa/api/arguments.h"
#include "rpa/api/data_operations.h"
#include "rpa/api/options.h"
#include "rpa/engine/backend.h"
#include "rpa/engine/context.h"
#include "rpa/engine/pause.h"

namespace larkspire::rpa::api {

namespace {

using namespace std::chrono_literals;

constexpr auto api_target = "larkspire_app_lib::rpa::api";
constexpr auto credential_timeout = 30s;
constexpr auto start_retry = 2s;
constexpr double default_start_timeout = 180;
constexpr double default_code_timeout = 120;
constexpr auto code_request_margin = 15s;

std::string without_end_quotes(std::string text)
{
    auto const first = text.find_first_not_of('"');
    if (first == std::string::npos)
        return {};
    auto const last = text.find_last_not_of('"');
    return text.substr(first, last - first + 1);
}

std::string credential_path(RpaContext const& context, std::string_view name, std::string_view part)
{
    return fmt::format("computerapp/rpaexecution/{}/credential/{}/{}", backend::path_segment(context.execution_id()),
        backend::path_segment(name), backend::path_segment(part));
}

bool is_success(std::uint16_t status)
{
    return status >= 200 && status <= 299;
}

// The request's answer, or the failure `failed(text)` makes. A stop of the execution ends the request, the code's
// long wait too, and the call with it.
template <typename Failed>
HostResult<BackendResponse> send(RpaContext& context, std::string_view method, std::string const& path,
    std::chrono::milliseconds limit, Failed&& failed)
{
    if (!context.backend())
        return failed("the execution has no backend link");
    auto response = context.backend()->request(method, path, limit, context.stop_signal().token());
    if (!response && context.is_stopped())
        return stopped();
    if (!response)
        return failed(response.error().text);
    return std::move(*response);
}

// The member of a successful answer's JSON body.
HostResult<std::string> answer_member(BackendResponse const& response, std::string_view member)
{
    auto const answer = TRY(backend::parse_json(response.body));
    return backend_answer_text(answer, member);
}

} // namespace

std::string json_escaped(std::string_view text)
{
    return without_end_quotes(Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace));
}

void mask_secret(std::string_view text)
{
    if (text.empty())
        return;
    std::string const forms[] = {
        std::string(text),
        json_escaped(json_escaped(text)),
        without_end_quotes(debug_quoted(text)),
        json_escaped(text),
    };
    logs::update_secrets([&](logs::LogSecrets const& current) {
        logs::LogSecrets next = current;
        for (auto const& form : forms) {
            if (!form.empty() && std::ranges::find(next, form) == next.end())
                next.push_back(form);
        }
        std::ranges::stable_sort(next, std::ranges::greater {}, &std::string::size);
        return next;
    });
}

HostResult<std::string> backend_answer_text(Json const& answer, std::string_view member)
{
    if (answer.is_object()) {
        auto const found = answer.find(member);
        if (found != answer.end() && found->is_string())
            return found->get<std::string>();
    }
    return internal_error(fmt::format("The backend's answer has no {}", member));
}

CallResult credential(RpaContext& context, HostCall const& call)
{
    auto const name = TRY(string_argument(call, 0));
    auto const part = TRY(string_argument(call, 1));
    auto const options = TRY(options_argument<CredentialOptions>(call, 2));
    LOG_INFO(api_target, "Fetching credential {}.{} from remote", name, part);
    auto const response = TRY(
        send(context, "GET", credential_path(context, name, part), credential_timeout, [&](std::string_view cause) {
            return internal_error(fmt::format("Could not fetch credential {}.{}: {}", name, part, cause));
        }));
    if (response.status == 403)
        return internal_error(fmt::format("Credential {} is not declared for this feature", name));
    if (response.status == 404) {
        if (options.allow_missing.value_or(false))
            return std::nullopt;
        return internal_error(fmt::format("Credential {}.{} is not configured for this organization", name, part));
    }
    if (!is_success(response.status))
        return internal_error(fmt::format("Could not fetch credential {}.{} (HTTP {}): {}", name, part, response.status,
            to_utf8_lossy(response.body)));
    auto secret = TRY(answer_member(response, "credential"));
    mask_secret(secret);
    return Json(std::move(secret));
}

CallResult credential_email_start(RpaContext& context, HostCall const& call)
{
    auto const name = TRY(string_argument(call, 0));
    auto const part = TRY(string_argument(call, 1));
    auto const options = TRY(read_timeout_options(call));
    double const timeout_given = options.timeout.value_or(default_start_timeout);
    auto const timeout = TRY(seconds_argument("credentialEmailStart", timeout_given));
    auto const start = context.clock().elapsed();
    LOG_INFO(api_target, "Starting e-mail code login with credential {}.{}", name, part);
    auto const path = credential_path(context, name, part) + "/email-start";
    for (;;) {
        auto const response = TRY(send(context, "POST", path, credential_timeout, [&](std::string_view cause) {
            return internal_error(fmt::format("Could not start e-mail login with {}.{}: {}", name, part, cause));
        }));
        if (response.status == 409) {
            if (context.clock().elapsed() - start >= timeout)
                return internal_error(fmt::format("Another login with {}.{} is still in progress after {} seconds",
                    name, part, plain_decimal(timeout_given)));
            TRY(from_stop(context.stop_signal().sleep(start_retry)));
            continue;
        }
        if (!is_success(response.status))
            return internal_error(
                fmt::format("Could not start e-mail login with {}.{} (HTTP {})", name, part, response.status));
        return Json(TRY(answer_member(response, "address")));
    }
}

CallResult credential_email_code(RpaContext& context, ProgressDisplay* progress, HostCall const& call)
{
    auto const name = TRY(string_argument(call, 0));
    auto const part = TRY(string_argument(call, 1));
    auto const options = TRY(read_timeout_options(call));
    double const timeout_given = options.timeout.value_or(default_code_timeout);

    // The progress windows show the wait, and what they showed before once it ends, however it ends.
    std::optional<std::string> kept;
    auto const set_text = [progress](std::optional<std::string> text) {
        if (progress)
            progress->update([&](ProgressState& state) { state.text = std::move(text); });
    };
    if (progress)
        progress->update([&](ProgressState& state) { kept = state.text; });
    set_text("Wacht op inlogcode per e-mail");
    struct Restore {
        std::function<void()> restore;
        ~Restore() { restore(); }
    } const restore { [&] { set_text(kept); } };

    auto const timeout = TRY(seconds_argument("credentialEmailCode", timeout_given));
    auto const start = context.clock().elapsed();
    LOG_INFO(api_target, "Fetching e-mail code for credential {}.{} from remote", name, part);
    auto const path = credential_path(context, name, part) + "/email-code";
    std::string code;
    for (;;) {
        TRY(from_stop(pause::wait_while_paused(context)));
        auto const remaining
            = std::max(timeout - (context.clock().elapsed() - start), std::chrono::nanoseconds::zero());
        auto const seconds = std::max<std::int64_t>(std::chrono::floor<std::chrono::seconds>(remaining).count(), 1);
        auto const response = TRY(send(context, "GET", fmt::format("{}?timeoutSeconds={}", path, seconds),
            std::chrono::seconds(seconds) + code_request_margin, [&](std::string_view cause) {
                return internal_error(fmt::format("Could not fetch e-mail code for {}.{}: {}", name, part, cause));
            }));
        if (response.status == 408) {
            if (context.clock().elapsed() - start >= timeout)
                return internal_error(fmt::format("No e-mail with a code for {}.{} was received within {} seconds",
                    name, part, plain_decimal(timeout_given)));
            continue;
        }
        if (response.status == 409)
            return internal_error(
                fmt::format("Call credentialEmailStart() for {}.{} before requesting its code", name, part));
        if (!is_success(response.status))
            return internal_error(
                fmt::format("Could not fetch e-mail code for {}.{} (HTTP {})", name, part, response.status));
        code = TRY(answer_member(response, "credential"));
        break;
    }
    mask_secret(code);
    return Json(std::move(code));
}

} // namespace larkspire::rpa::api
