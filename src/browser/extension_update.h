// The extension's update to the version that the execution requires, first by the extension's own command and
// else by the backend's update script, and the fetch and run of the backend's extension scripts (update and
// install), which are signed execution requests run inside the running execution.
#pragma once

#include <string>
#include <string_view>

#include "browser/browser_environment.h"

namespace larkspire::rpa::browser {

// '.'-separated unsigned 64-bit decimal parts, each optionally after a '+'; the shorter padded with zeros. An
// unreadable text on either side gives false.
bool version_at_least(std::string_view current, std::string_view required);

// True once the type's extension reports a version again, false after 15 s of execution time.
api::HostResult<bool> wait_for_reconnect(RpaContext&, IpcListener const&, BrowserType);

api::HostResult<> update_extensions(
    RpaContext&, BrowserEnvironment const&, api::ScriptRunner*, IpcListener&, BrowserType);

// `action` is "update" or "install".
api::HostResult<> run_extension_script(RpaContext&, api::ScriptRunner*, std::string_view action, BrowserType);

// Puts the progress windows' text line back when it goes; set() changes the line meanwhile.
class ProgressTextScope {
public:
    explicit ProgressTextScope(BrowserEnvironment const& environment)
        : m_environment(environment)
        , m_saved(environment.progress_text())
    {
    }
    ProgressTextScope(ProgressTextScope const&) = delete;
    ProgressTextScope& operator=(ProgressTextScope const&) = delete;
    ~ProgressTextScope() { m_environment.set_progress_text(m_saved); }
    void set(std::string text) const { m_environment.set_progress_text(std::move(text)); }

private:
    BrowserEnvironment const& m_environment;
    std::optional<std::string> m_saved;
};

} // namespace larkspire::rpa::browser
