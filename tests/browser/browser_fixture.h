// The browser operations' world in a test: a real IPC listener whose extensions are localhost clients answering
// at once from a handler, an execution context with a window cover over a fake desktop, a recorder of uploads and
// of the progress text, a scripted backend for the extension scripts, and the log through the log fixture.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/browser_environment.h"
#include "logs/log_fixture.h"
#include "rpa/desktop/window_cover.h"
#include "rpa/desktop/window_ops.h"
#include "rpa/engine/backend.h"
#include "rpa/engine/context.h"
#include "support/fake_desktop.h"

namespace larkspire::rpa::browser::test {

using namespace std::chrono_literals;

// The reply's data for a request; none: the client's connection is gone (NoResponse at once).
using ExtensionHandler = std::function<std::optional<Json>(native_messaging::Message const&)>;

// GET answers by path; any other path is a 404 with "not found".
class FakeBackend final : public ExecutionBackend {
public:
    std::map<std::string, BackendResponse> answers;
    std::vector<std::string> requested;

    void send_message(std::string, Json) override { }
    BackendResult request(
        std::string_view, std::string_view path, std::optional<std::chrono::milliseconds>, std::stop_token) override
    {
        requested.emplace_back(path);
        if (auto found = answers.find(std::string(path)); found != answers.end())
            return found->second;
        return BackendResponse { 404, "not found", {} };
    }
    BackendResult request_with_body(
        std::string_view, std::string_view, RequestBody, std::optional<std::chrono::milliseconds>) override
    {
        return std::unexpected(BackendError::failure("no bodies here"));
    }
};

struct RecordedUpload {
    upload::UploadKind kind;
    upload::PreparedBody body;
    std::string name;
    std::uint32_t retries = 0;
};

class BrowserTest : public logs::test::LogTest {
protected:
    BrowserTest()
    {
        desktop->executables[10] = "/usr/lib/chromium/chromium";
        desktop->executables[11] = "/opt/editor/editor";
        cover = std::make_shared<desktop::WindowCover>(std::make_shared<desktop::SysWindowOps>(windows, nullptr, 4242));
        environment.listener = [this] { return listener; };
        environment.windows = windows;
        environment.progress_text = [this] { return progress; };
        environment.set_progress_text = [this](std::optional<std::string> text) {
            progress = text;
            progress_history.push_back(std::move(text));
        };
        environment.queue_upload = [this](std::shared_ptr<ExecutionBackend>, upload::UploadKind kind,
                                       upload::PreparedBody body, std::string name, std::uint32_t retries) {
            uploads.push_back(RecordedUpload { kind, std::move(body), std::move(name), retries });
        };
        environment.extension_id = "ebhkamfpdncgolijebhkamfpdncgolij";
        environment.profiles = ProfileRoots {};
        make_context({});
    }

    void make_context(std::map<std::string, std::string> versions, std::string execution_id = "exec-1")
    {
        RpaContext::Parts parts;
        parts.execution_id = std::move(execution_id);
        parts.extension_versions = std::move(versions);
        parts.backend = backend;
        parts.window_cover = cover;
        parts.window_cover_generation = cover->begin_execution(settings::ProgressPlacement::TopRight);
        context = std::make_shared<RpaContext>(std::move(parts));
    }

    // An identified extension of the type; every request it gets is recorded.
    std::shared_ptr<native_messaging::IpcClient> add_extension(
        native_messaging::BrowserType type, std::optional<std::string> version, ExtensionHandler handler)
    {
        auto slot = std::make_shared<std::weak_ptr<native_messaging::IpcClient>>();
        auto client = listener->add_localhost_client(
            [this, slot, handler = std::move(handler)](native_messaging::Message message) {
                {
                    std::lock_guard lock(m_sent_mutex);
                    sent.push_back(message);
                }
                auto data = handler(message);
                if (!data)
                    return false;
                native_messaging::Message reply = native_messaging::Message::create(message.type + "_response", *data);
                reply.response_to = message.id;
                if (auto self = slot->lock())
                    listener->handle_message(self, std::move(reply));
                return true;
            });
        *slot = client;
        client->set_identity(type, std::move(version));
        return client;
    }

    std::vector<std::string> sent_types()
    {
        std::lock_guard lock(m_sent_mutex);
        std::vector<std::string> types;
        for (auto const& message : sent)
            types.push_back(message.type);
        return types;
    }

    bool logged(std::string_view start) const
    {
        auto const all = messages();
        return std::ranges::any_of(all, [&](std::string const& m) { return m.starts_with(start); });
    }

    std::shared_ptr<native_messaging::IpcListener> listener
        = std::make_shared<native_messaging::IpcListener>(native_messaging::ListenerKey {});
    std::shared_ptr<larkspire::test::FakeDesktop> desktop = std::make_shared<larkspire::test::FakeDesktop>();
    std::shared_ptr<desktop::Windows> windows = std::make_shared<desktop::Windows>(desktop,
        std::make_shared<larkspire::test::FakePointer>(),
        desktop::WindowTimings { .answer = 50ms, .foreground = 50ms, .poll = 10ms, .settle = 1ms, .after_click = 1ms });
    std::shared_ptr<desktop::WindowCover> cover;
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    BrowserEnvironment environment;
    std::shared_ptr<RpaContext> context;
    std::optional<std::string> progress = "Stap 1";
    std::vector<std::optional<std::string>> progress_history;
    std::vector<RecordedUpload> uploads;
    std::vector<native_messaging::Message> sent;

private:
    std::mutex m_sent_mutex;
};

} // namespace larkspire::rpa::browser::test
