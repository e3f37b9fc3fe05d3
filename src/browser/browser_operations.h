// The browser's host operations, browserStart, browserCode and browserPageHtml, as a group of the dispatcher,
// and the companions of the run that end the browser work of an execution.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "browser/browser_environment.h"
#include "rpa/api/operation_group.h"
#include "rpa/engine/execution_companions.h"

namespace larkspire::rpa::browser {

struct PageHtmlOptions {
    std::optional<bool> upload;
    std::optional<double> timeout;
};

constexpr auto json_record(json::Tag<PageHtmlOptions>)
{
    return json::record<PageHtmlOptions>("PageHtmlOptions", json::optional("upload", &PageHtmlOptions::upload),
        json::optional("timeout", &PageHtmlOptions::timeout))
        .refusing_unknown_fields();
}

inline constexpr std::array<std::string_view, 3> browser_names { "browserStart", "browserCode", "browserPageHtml" };

class BrowserOperations final : public api::OperationGroup {
public:
    explicit BrowserOperations(std::shared_ptr<BrowserEnvironment const> environment)
        : m_environment(std::move(environment))
    {
    }
    api::GroupResult call_api(RpaContext&, api::HostCall const&) override;

private:
    std::shared_ptr<BrowserEnvironment const> m_environment;
};

// The page HTML after a script error, the end of the browser session and the hosts' logs of an execution.
BrowserCompanions browser_companions(std::shared_ptr<BrowserEnvironment const>);

} // namespace larkspire::rpa::browser
