#include "proxy/proxy_settings.h"

#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/try.h"
#include "logs/log.h"
#include "proxy/client_proxy.h"
#include "proxy/services.h"
#include "proxy/state.h"
#include "settings/settings.h"

namespace larkspire::settings {

namespace {

using namespace std::chrono_literals;

// What is known of the credential proxy_password. Shared with the reader thread, which may outlive a wait.
struct PasswordSlot {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::optional<std::string>> password; // Unknown while empty; guarded by lock.
    bool reader_running = false;                        // Guarded by lock.
    bool gave_up = false;                               // Guarded by lock.
    // Set when the application's state starts to go: a reader that comes back later does nothing more. Guarded
    // by lock; late_work counts the readers between a look at it and the end of their rebuild.
    bool ended = false;
    int late_work = 0;
};

// Stored after the services, so it goes before them: a reader's rebuild ends while the services exist. A read
// that hangs (an unlock prompt nobody answers) is not waited for; it owns what it reads.
struct PasswordSlotHolder {
    std::shared_ptr<PasswordSlot> slot = std::make_shared<PasswordSlot>();
    PasswordSlotHolder() = default;
    PasswordSlotHolder(PasswordSlotHolder const&) = delete;
    PasswordSlotHolder& operator=(PasswordSlotHolder const&) = delete;
    ~PasswordSlotHolder()
    {
        std::unique_lock lock(slot->lock);
        slot->ended = true;
        slot->changed.wait(lock, [this] { return slot->late_work == 0; });
    }
};

std::shared_ptr<PasswordSlot> password_slot(AppHandle const& app)
{
    return proxy::managed<PasswordSlotHolder>(app).slot;
}

std::string_view trimmed(std::string_view text)
{
    auto const first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
        return {};
    auto const last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

std::string store_error_text(platform::CredentialStoreError const& error)
{
    if (error.detail.empty())
        return fmt::format("the credential store failed with error {}", error.code);
    return fmt::format("the credential store failed with error {}: {}", error.code, error.detail);
}

SettingsStore* store_of(AppHandle const& app)
{
    auto path = app.settings_store_path();
    return path ? &open_store(*path) : nullptr;
}

void proxy_password_reader(AppHandle app, std::shared_ptr<PasswordSlot> slot,
    std::shared_ptr<platform::Credentials> credentials, std::string service)
{
    std::optional<std::string> password;
    // A read error counts as no password.
    if (auto read = credentials->read(service, proxy_password_account))
        password = std::move(*read);
    bool gave_up = false;
    {
        std::lock_guard lock(slot->lock);
        if (slot->ended)
            return;
        // A password that a save published meanwhile is newer than what this read found.
        if (!slot->password)
            slot->password = std::move(password);
        slot->reader_running = false;
        gave_up = std::exchange(slot->gave_up, false);
        if (gave_up)
            ++slot->late_work;
    }
    slot->changed.notify_all();
    if (gave_up) {
        LOG_INFO(proxy_log_target, "The proxy password arrived late, the HTTP clients are built again");
        if (auto* wired = proxy::services(app))
            wired->neighbours.rebuild_clients();
        {
            std::lock_guard lock(slot->lock);
            --slot->late_work;
        }
        slot->changed.notify_all();
    }
}

// "http://{host}:{port}" as a URL.
std::optional<proxy::Url> manual_url_of(std::string_view host, std::uint16_t port)
{
    return proxy::parse_url(fmt::format("http://{}:{}", host, port));
}

Result<> store_proxy(AppHandle const& app, StoredProxy const& stored)
{
    auto* store = store_of(app);
    if (store == nullptr)
        return failure("open the settings store", "the settings store has no file yet");
    TRY(store->put(keys::proxy, stored.serialize()));
    return store->save();
}

Result<> store_password(AppHandle const& app, ProxySettingsInput const& input)
{
    auto* wired = proxy::services(app);
    if (!input.is_auth_enabled) {
        if (wired == nullptr)
            return failure("delete the proxy password", "there is no credential store");
        if (auto removed = wired->credentials->remove(wired->service, proxy_password_account); !removed)
            return failure("delete the proxy password", store_error_text(removed.error()));
        publish_proxy_password(app, std::nullopt);
    } else if (input.password && !input.password->empty()) {
        if (wired == nullptr)
            return failure("store the proxy password", "there is no credential store");
        if (auto written = wired->credentials->write(wired->service, proxy_password_account, *input.password); !written)
            return failure("store the proxy password", store_error_text(written.error()));
        publish_proxy_password(app, *input.password);
    }
    return {};
}

} // namespace

OrderedJson StoredProxy::serialize() const
{
    OrderedJson value = OrderedJson::object();
    value["host"] = host;
    value["isAuthEnabled"] = is_auth_enabled;
    value["isManual"] = is_manual;
    value["port"] = nullptr;
    if (port.has_value())
        value["port"] = static_cast<unsigned>(port.value_or(0));
    value["username"] = username;
    return value;
}

std::optional<StoredProxy> read_stored_proxy(AppHandle const& app)
{
    auto* store = store_of(app);
    if (store == nullptr)
        return std::nullopt;
    auto value = store->value(keys::proxy);
    if (!value)
        return std::nullopt;
    auto record = json::read<StoredProxy>(Json(std::move(*value)));
    if (!record)
        return std::nullopt;
    return std::move(*record);
}

std::optional<proxy::Url> manual_proxy_url(AppHandle const& app)
{
    auto const stored = read_stored_proxy(app);
    if (!stored || !stored->is_manual || !stored->port)
        return std::nullopt;
    return manual_url_of(stored->host, *stored->port);
}

std::optional<std::string> load_proxy_password(AppHandle const& app)
{
    auto* wired = proxy::services(app);
    if (wired == nullptr)
        return std::nullopt;
    auto const wait = wired->password_wait;
    auto slot = password_slot(app);
    std::unique_lock lock(slot->lock);
    if (!slot->password && !std::exchange(slot->reader_running, true))
        std::thread(proxy_password_reader, app, slot, wired->credentials, wired->service).detach();
    auto const deadline = std::chrono::steady_clock::now() + wait;
    while (!slot->password) {
        auto const left = deadline - std::chrono::steady_clock::now();
        if (left <= 0s)
            break;
        slot->changed.wait_for(lock, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    if (!slot->password) {
        slot->gave_up = true;
        lock.unlock();
        LOG_ERROR(proxy_log_target, "The credential store didn't give the proxy password, continuing without it");
        return std::nullopt;
    }
    return *slot->password;
}

void publish_proxy_password(AppHandle const& app, std::optional<std::string> password)
{
    auto slot = password_slot(app);
    {
        std::lock_guard lock(slot->lock);
        slot->password = std::move(password);
    }
    slot->changed.notify_all();
}

std::optional<proxy::Url> proxy_url_with_credentials(AppHandle const& app)
{
    auto const stored = read_stored_proxy(app);
    if (!stored || !stored->is_manual)
        return std::nullopt;
    auto url = manual_proxy_url(app);
    if (!url)
        return std::nullopt;
    if (!stored->is_auth_enabled)
        return url;
    auto const password = load_proxy_password(app);
    auto with = proxy::with_login(*url, stored->username,
        password ? std::optional<std::string_view>(*password) : std::optional<std::string_view>());
    if (!with) {
        LOG_ERROR(proxy_log_target, "Proxy credentials can't be added to {}", url->text);
        return url;
    }
    return std::move(*with);
}

void save_detected_proxy(AppHandle const& app, std::optional<proxy::Url> const& detected)
{
    auto* store = store_of(app);
    std::optional<proxy::Url> current;
    if (store != nullptr) {
        if (auto text = get(*store, keys::detected_proxy))
            current = proxy::parse_url(*text);
    }
    if (current == detected)
        return;
    if (store == nullptr) {
        LOG_ERROR(proxy_log_target, "Failed to save setting {}: {}", keys::detected_proxy,
            "the settings store has no file yet");
        return;
    }
    set(*store, keys::detected_proxy, detected ? OrderedJson(detected->text) : OrderedJson(nullptr));
}

ManualProxy load_manual_proxy(AppHandle const& app)
{
    ManualProxy manual {
        .with_login = proxy_url_with_credentials(app), .url = manual_proxy_url(app), .login = std::nullopt
    };
    auto const stored = read_stored_proxy(app);
    if (stored && stored->is_manual && stored->is_auth_enabled)
        manual.login = ProxyLogin(stored->username, load_proxy_password(app).value_or(""));
    return manual;
}

std::optional<std::uint16_t> parse_port(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    std::uint16_t port = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port == 0)
        return std::nullopt;
    return port;
}

OrderedJson get_proxy_settings(AppHandle const& app)
{
    auto const stored = read_stored_proxy(app);
    bool is_manual = false;
    std::string host = stored ? stored->host : std::string();
    // -1: no port (an optional here makes g++ 12 warn falsely of an uninitialised read).
    int port = stored && stored->port ? int(*stored->port) : -1;
    if (!stored || !stored->is_manual) {
        std::optional<proxy::Url> found;
        {
            auto& state = proxy::proxy_state(app);
            std::lock_guard lock(state.lock);
            if (state.detected)
                found = state.detected;
            else if (state.status && !state.status->is_manual)
                found = state.status->url;
        }
        if (!found) {
            if (auto* wired = proxy::services(app)) {
                if (auto list = proxy::named_proxy(wired->system.proxy_list(proxy::backend_host(app)))) {
                    auto urls = proxy::proxy_for_scheme(*list, "https");
                    if (urls.empty())
                        urls = proxy::proxy_for_scheme(*list, "http");
                    if (!urls.empty())
                        found = std::move(urls.front());
                }
            }
        }
        if (found && !found->host.empty()) {
            if (auto const found_port = proxy::port_or_default(*found)) {
                host = found->host;
                port = *found_port;
            }
        }
    } else {
        is_manual = true;
    }
    OrderedJson reply = { { "isManual", is_manual }, { "host", host } };
    if (port >= 0)
        reply["port"] = port;
    reply["isAuthEnabled"] = stored ? stored->is_auth_enabled : false;
    reply["username"] = stored ? stored->username : std::string();
    reply["hasPassword"] = load_proxy_password(app).has_value();
    return reply;
}

std::expected<void, std::string> save_proxy_settings(AppHandle const& app, ProxySettingsInput const& input)
{
    auto const stored_password = load_proxy_password(app);
    std::string const host(trimmed(input.host));
    auto const port = parse_port(trimmed(input.port));
    std::string const username(trimmed(input.username));
    bool const password_at_hand = stored_password || (input.password && !input.password->empty());
    if (input.is_manual) {
        if (host.empty())
            return std::unexpected(std::string("Vul een adres (host) in."));
        if (!port)
            return std::unexpected(std::string("Vul een geldige poort in (1-65535)."));
        if (!manual_url_of(host, *port))
            return std::unexpected(std::string("Vul een geldig adres (host) in."));
        if (input.is_auth_enabled && username.empty())
            return std::unexpected(std::string("Vul een gebruikersnaam in."));
        if (input.is_auth_enabled && !password_at_hand)
            return std::unexpected(std::string("Vul een wachtwoord in."));
    }
    StoredProxy const stored { .is_manual = input.is_manual,
        .host = host,
        .port = port,
        .is_auth_enabled = input.is_auth_enabled,
        .username = username };
    auto saved = store_proxy(app, stored);
    if (saved)
        saved = store_password(app, input);
    if (!saved) {
        LOG_ERROR(proxy_log_target, "Failed to save the proxy settings: {}", saved.error().message);
        return std::unexpected(std::string("Opslaan van de proxy instellingen is mislukt."));
    }
    proxy::reset_after_save(app);
    save_detected_proxy(app, std::nullopt);
    proxy::apply(app);
    if (auto* wired = proxy::services(app)) {
        wired->neighbours.rebuild_clients();
        wired->neighbours.reconnect(app);
        wired->neighbours.retry_after_connection_change(app);
        wired->neighbours.send_connection_changed(app);
    }
    return {};
}

} // namespace larkspire::settings
