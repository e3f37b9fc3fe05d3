// What a web view asks of the agent, and tells it, while it loads pages: whether a navigation may happen, where a
// download goes, and the ends of loads and of its web process. Every hook runs on the event-loop thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace larkspire::framework {

struct NavigationRequest {
    std::string url = {};
    bool is_redirect = false;
    bool is_user_gesture = false;
};

// The answer to one navigation request. Any thread may answer, at any later time; the first answer counts. When
// the last copy goes without an answer, the navigation is blocked.
class NavigationDecision {
public:
    explicit NavigationDecision(std::function<void(bool allow)> answer);
    void allow() const { answer(true); }
    void block() const { answer(false); }
    void answer(bool allow) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};
using NavigationHook = std::function<void(NavigationRequest const&, NavigationDecision)>;

struct DownloadRequest {
    std::string url = {};
    std::string suggested_file_name = {}; // From the response or the URL; may be empty.
};
// Gives the file to save to, or none to refuse the download.
using DownloadStartHook = std::function<std::optional<std::filesystem::path>(DownloadRequest const&)>;
struct DownloadEnd {
    std::string url = {};
    std::filesystem::path path = {}; // Empty when no destination was chosen.
    bool succeeded = false;
    std::string error = {}; // Empty on success.
};
using DownloadEndHook = std::function<void(DownloadEnd const&)>;

enum class LoadStage { Started, Finished };
struct PageLoad {
    LoadStage stage = LoadStage::Started;
    std::string url = {};
};
struct LoadFailure {
    std::string url = {};
    std::string error = {};
    // The load was cancelled or interrupted by a navigation decision, not a failure of the page.
    bool cancelled = false;
};
enum class WebProcessEnd { Crashed, OutOfMemory, EndedByTheAgent };

// Hooks of one web view; any of them may be empty. Without a navigation hook the web view shows only the app's
// own pages and "about:blank".
struct WebViewHooks {
    NavigationHook on_navigation = {};
    DownloadStartHook on_download_start = {};
    DownloadEndHook on_download_end = {};
    std::function<void(PageLoad const&)> on_page_load = {};
    std::function<void(LoadFailure const&)> on_load_failure = {};
    std::function<void(WebProcessEnd)> on_web_process_end = {};
    // A developer build's second look at a certificate that the web view refused: its PEM chain (leaf first) and
    // the host. Success accepts the certificate for that host and loads the page again; empty: refused.
    std::function<Result<>(std::string const& pem_chain, std::string const& host)> verify_certificate = {};
};

} // namespace larkspire::framework
