#include "ws/completion_store.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/json.h"
#include "base/try.h"

namespace larkspire::ws {

namespace {

struct StoredAccount {
    std::string organization_id;
    std::optional<std::string> user_id;
};

struct StoredMessage {
    std::string id;
    std::string event;
    Json data;
    std::string trace_id;
    std::string span_id;
    std::optional<StoredAccount> account;
};

struct StoredFile {
    std::vector<StoredMessage> messages;
};

constexpr auto json_record(json::Tag<StoredAccount>)
{
    return json::record<StoredAccount>("StoredAccount",
        json::required("organizationId", &StoredAccount::organization_id),
        json::optional("userId", &StoredAccount::user_id));
}

constexpr auto json_record(json::Tag<StoredMessage>)
{
    return json::record<StoredMessage>("StoredMessage",
        json::required("id", &StoredMessage::id),
        json::required("event", &StoredMessage::event),
        json::required("data", &StoredMessage::data),
        json::required("traceId", &StoredMessage::trace_id),
        json::required("spanId", &StoredMessage::span_id),
        json::optional("account", &StoredMessage::account));
}

constexpr auto json_record(json::Tag<StoredFile>)
{
    return json::record<StoredFile>("StoredFile", json::required("messages", &StoredFile::messages));
}

// {"messages":[{"id":…,"event":…,"data":…,"traceId":…,"spanId":…,"account":{…}|null},…]}
std::string write_file_text(std::span<OutgoingMessage const> messages)
{
    std::string text = "{\"messages\":[";
    for (auto const& message : messages) {
        if (text.back() != '[')
            text += ',';
        // The message's members as the backend gets them, its closing brace replaced by the account's member.
        text += write_fallback_message(
            MessageFrame { message.id, message.event, message.data, message.trace_id, message.span_id });
        text.pop_back();
        Json account = nullptr;
        if (message.account) {
            account = Json::object();
            account["organizationId"] = message.account->organization_id;
            account["userId"] = message.account->user_id ? Json(*message.account->user_id) : Json(nullptr);
        }
        text += ",\"account\":" + json::dump(account) + "}";
    }
    text += "]}";
    return text;
}

class Descriptor {
public:
    explicit Descriptor(int descriptor)
        : m_descriptor(descriptor)
    {
    }
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    ~Descriptor()
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }
    int get() const { return m_descriptor; }
    bool close() { return ::close(std::exchange(m_descriptor, -1)) == 0; }

private:
    int m_descriptor;
};

// A temporary file beside the target (mkostemp makes it 0600) that reaches the disk before it is renamed over
// the target; then the folder, so that the rename reaches the disk too.
Result<> replace_file(std::filesystem::path const& path, std::string_view text)
{
    auto const action = fmt::format("write {}", path.string());
    auto const folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0)
        return errno_failure(action);
    int error = 0;
    for (std::string_view rest = text; error == 0 && !rest.empty();) {
        ssize_t const count = ::write(file.get(), rest.data(), rest.size());
        if (count >= 0)
            rest.remove_prefix(static_cast<std::size_t>(count));
        else if (errno != EINTR)
            error = errno;
    }
    if (error == 0 && (::fsync(file.get()) != 0 || !file.close() || ::rename(temporary.c_str(), path.c_str()) != 0))
        error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return errno_failure(action, error);
    }
    Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0 || (::fsync(directory.get()) != 0 && errno != EINVAL))
        return errno_failure(fmt::format("sync {}", folder.string()));
    return {};
}

} // namespace

Result<std::vector<OutgoingMessage>> CompletionStore::load() const
{
    auto const action = fmt::format("read {}", m_file.string());
    Descriptor file(::open(m_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT)
            return std::vector<OutgoingMessage> {};
        return errno_failure(action);
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t const count = ::read(file.get(), buffer, sizeof buffer);
        if (count == 0)
            break;
        if (count > 0)
            text.append(buffer, static_cast<std::size_t>(count));
        else if (errno != EINTR)
            return errno_failure(action);
    }
    auto stored = TRY(context(json::read_text<StoredFile>(text), action));
    std::vector<OutgoingMessage> messages;
    for (auto& message : stored.messages) {
        std::optional<Account> account;
        if (message.account)
            account = Account { std::move(message.account->organization_id), std::move(message.account->user_id) };
        messages.push_back(OutgoingMessage { .id = std::move(message.id),
            .event = std::move(message.event),
            .trace_id = std::move(message.trace_id),
            .span_id = std::move(message.span_id),
            .data = std::move(message.data),
            .next_send_at = {},
            .account = std::move(account) });
    }
    return messages;
}

Result<> CompletionStore::save(std::span<OutgoingMessage const> messages) const
{
    if (messages.empty()) {
        if (::unlink(m_file.c_str()) != 0 && errno != ENOENT)
            return errno_failure(fmt::format("remove {}", m_file.string()));
        return {};
    }
    return replace_file(m_file, write_file_text(messages));
}

} // namespace larkspire::ws
