// The updater facility: the update endpoint and how each request to it is set up (trace context, user agent,
// durations, proxy), the question whether a release is an update, and the download of a package with its
// signature checked. A client is built anew for every check, announcement and download. Calls block.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/app_handle.h"
#include "base/json.h"
#include "base/result.h"
#include "http/client.h"
#include "http/trace.h"
#include "updater/update_state.h"

namespace larkspire::updater::check {

// "{backend}/api/v1/public/computerapp/update/{{target}}/{{arch}}/{{current_version}}", variables as they stand.
std::string endpoint_url();
// The variables replaced, also in their percent-encoded forms, by the target, the architecture and `version`.
std::string substitute_variables(std::string url, std::string_view version);

class Updater {
public:
    // Whether a release counts as an update: higher than the running version, or any release.
    enum class VersionTest { Newer, Any };

    std::string const& url() const { return m_url; }
    http::TraceContext const& trace() const { return m_trace; }

    enum class Answer { Release, NoRelease, Refused };
    struct Checked {
        Answer answer = Answer::NoRelease;
        std::optional<UpdateRecord> update; // With Release: the release, when it is an update.
    };
    // Asks the endpoint. A failure (network, unreadable answer, no entry for this platform) is an error.
    Result<Checked> check() const;
    // The record of `release` when it is an update for this platform; none when it is not an update.
    Result<std::optional<UpdateRecord>> update_of(Json const& release) const;
    // The package's bytes, their signature verified with the updater's public key, and the version that the
    // signature names checked: the release's and, for an update, newer than the running one.
    Result<std::string> download(UpdateRecord const&) const;

private:
    friend Result<Updater> build_updater(
        AppHandle const&, std::optional<http::TraceContext> const&, std::string, VersionTest);
    std::optional<http::Client> m_client; // Set by build_updater.
    http::TraceContext m_trace;
    std::string m_url;
    std::string m_running_version;
    std::string m_public_key;
    VersionTest m_test = VersionTest::Newer;
};

// An updater whose requests carry a trace context continuing `parent` (a root one without), built for `url`.
// Logs "The update requests are sent with {}".
Result<Updater> build_updater(AppHandle const&, std::optional<http::TraceContext> const& parent,
    std::string url = endpoint_url(), Updater::VersionTest = Updater::VersionTest::Newer);

// The installer of the per-user copy: the endpoint asked with "installForUser=true", any release accepted.
struct Installer {
    std::string version;
    std::string bytes;
};
Result<Installer> download_installer_for_user(AppHandle const&);

} // namespace larkspire::updater::check
