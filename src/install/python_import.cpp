#include "install/python_import.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/thread.h"
#include "base/try.h"
#include "base/utf8.h"
#include "logs/log.h"
#include "proxy/proxy_settings.h"
#include "settings/settings.h"

namespace larkspire::python_migration {

namespace {

constexpr std::string_view login_account = "auth_token";
constexpr std::string_view proxy_password_account = "proxy_password";

void append_utf8(std::string& out, char32_t code)
{
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

std::optional<std::string> utf16le_text(std::string_view bytes)
{
    if (bytes.size() % 2 != 0)
        return std::nullopt;
    auto const unit = [&](std::size_t index) {
        return static_cast<char16_t>(
            static_cast<unsigned char>(bytes[2 * index]) | (static_cast<unsigned char>(bytes[2 * index + 1]) << 8));
    };
    std::string out;
    std::size_t const units = bytes.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        char16_t const first = unit(i);
        if (first >= 0xDC00 && first <= 0xDFFF)
            return std::nullopt;
        if (first < 0xD800 || first > 0xDBFF) {
            append_utf8(out, first);
            continue;
        }
        if (i + 1 == units)
            return std::nullopt;
        char16_t const second = unit(++i);
        if (second < 0xDC00 || second > 0xDFFF)
            return std::nullopt;
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) + (second - 0xDC00));
    }
    return out;
}

std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count)
{
    if (at + count > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::string store_error(std::string_view target, platform::CredentialStoreError const& error)
{
    auto message = fmt::format("Reading {} failed with error {}", target, error.code);
    if (!error.detail.empty())
        message += fmt::format(": {}", error.detail);
    return message;
}

// One keyring read's result, handed from the reading thread to the waiting one, which may have given up.
struct Channel {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<std::optional<std::string>>> result;
};

void import_identity(ImportTargets const& targets, Settings const& settings)
{
    auto const get = [&](std::string_view name) -> std::optional<std::string> {
        auto const found = settings.find(name);
        return found == settings.end() ? std::nullopt : std::optional(found->second);
    };
    auto computer_id = get("computer_id");
    auto computer_name = get("computer_name");
    auto organization_id = get("organization_id");
    auto organization_name = get("organization_name");
    if (!computer_id || !computer_name || !organization_id || !organization_name) {
        LOG_INFO(log_target, "The Python app has no computer identity to import");
        return;
    }
    settings::Identity const identity {
        .computer_id = *computer_id,
        .computer_name = *computer_name,
        .user_id = get("user_id"),
        .user_name = get("user_name"),
        .organization_id = *organization_id,
        .organization_name = *organization_name,
    };
    LOG_INFO(log_target, "Imported the Python app's computer {} of organization {}", identity.computer_id,
        identity.organization_id);
    settings::save_identity(targets.store, identity);
}

void import_proxy(ImportTargets const& targets, Settings const& settings)
{
    auto const get = [&](std::string_view name) {
        auto const found = settings.find(name);
        return found == settings.end() ? std::string() : found->second;
    };
    bool const is_manual = parse_bool_setting(settings, "proxy_manual_enabled").value_or(false);
    if (get("proxy_host").empty() && !is_manual)
        return;
    settings::StoredProxy const proxy {
        .is_manual = is_manual,
        .host = get("proxy_host"),
        .port = settings.contains("proxy_port") ? parse_port_setting(get("proxy_port")) : std::nullopt,
        .is_auth_enabled = parse_bool_setting(settings, "proxy_auth_enabled").value_or(false),
        .username = get("proxy_username"),
    };
    std::optional<std::string> password;
    if (proxy.is_auth_enabled) {
        auto read = read_python_credential(targets.keyring, proxy_password_account, targets.credential_time_limit);
        if (read)
            password = std::move(*read);
        else
            LOG_WARNING(log_target, "The Python app's proxy password isn't imported: {}", read.error().message);
    }
    auto const stored = [&]() -> Result<> {
        TRY(targets.store.put(settings::keys::proxy, proxy.serialize()));
        TRY(targets.store.save());
        if (password && !password->empty())
            TRY(targets.store_proxy_password(*password));
        return {};
    }();
    if (!stored) {
        LOG_WARNING(log_target, "Failed to import the Python app's proxy settings: {}", stored.error().message);
        return;
    }
    targets.clear_clients();
    LOG_INFO(log_target, "Imported the Python app's proxy settings");
}

} // namespace

std::string compound_keyring_service(std::string_view account)
{
    return fmt::format("{}@{}", account, keyring_service);
}

std::string decode_secret(std::string_view bytes)
{
    if (auto text = utf16le_text(bytes))
        return std::move(*text);
    return to_utf8_lossy(bytes);
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text)
{
    auto const year = digits(text, 0, 4);
    auto const month = digits(text, 5, 2);
    auto const day = digits(text, 8, 2);
    auto const hour = digits(text, 11, 2);
    auto const minute = digits(text, 14, 2);
    auto const second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-'
        || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        auto const first_digit = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        if (at == first_digit)
            return std::nullopt;
    }
    int offset_minutes = 0;
    auto const zone = text.substr(std::min(at, text.size()));
    if (zone == "Z" || zone == "z") {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        auto const hours = digits(zone, 1, 2);
        auto const minutes = digits(zone, 4, 2);
        if (!hours || !minutes || *hours > 23 || *minutes > 59)
            return std::nullopt;
        offset_minutes = (*hours * 60 + *minutes) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    std::chrono::year_month_day const date { std::chrono::year(*year),
        std::chrono::month(static_cast<unsigned>(*month)), std::chrono::day(static_cast<unsigned>(*day)) };
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    auto const days = std::chrono::sys_days(date).time_since_epoch().count();
    return static_cast<std::int64_t>(days) * 86400 + *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
}

std::optional<ImportedLogin> parse_python_login(std::string_view secret)
{
    auto const json = nlohmann::json::parse(secret, nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    auto const text = [&](char const* name) -> std::optional<std::string> {
        auto const found = json.find(name);
        if (found == json.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    };
    auto access = text("access_token");
    auto refresh = text("refresh_token");
    auto expires = text("expires");
    if (!access || !refresh || !expires || access->empty() || refresh->empty())
        return std::nullopt;
    auto const seconds = parse_rfc3339(*expires);
    if (!seconds)
        return std::nullopt;
    return ImportedLogin {
        .access_token = std::move(*access), .refresh_token = std::move(*refresh), .expires = *seconds
    };
}

namespace sys {

Result<std::optional<std::string>> read_keyring_password(platform::Credentials& keyring, std::string_view account)
{
    for (auto const& service : { std::string(keyring_service), compound_keyring_service(account) }) {
        auto read = keyring.read(service, account);
        if (!read)
            return error_text(store_error(service, read.error()));
        if (*read)
            return std::optional(decode_secret(**read));
    }
    return std::optional<std::string>();
}

} // namespace sys

Result<std::optional<std::string>> read_python_credential(
    std::shared_ptr<platform::Credentials> keyring, std::string_view account, std::chrono::milliseconds time_limit)
{
    auto channel = std::make_shared<Channel>();
    try {
        // Detached, so that a keyring that hangs costs the start-up only the time limit; the thread owns what it
        // uses, and its late result goes nowhere.
        std::thread([keyring, channel, account = std::string(account)] {
            set_current_thread_name("python credential");
            auto result = sys::read_keyring_password(*keyring, account);
            std::lock_guard lock(channel->mutex);
            channel->result = std::move(result);
            channel->done.notify_all();
        }).detach();
    } catch (std::system_error const& error) {
        return error_text(fmt::format("Failed to read {}: {}", account, error.what()));
    }
    std::unique_lock lock(channel->mutex);
    if (!channel->done.wait_for(lock, time_limit, [&] { return channel->result.has_value(); }))
        return error_text(fmt::format("Reading {} took longer than {} seconds", account,
            std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()));
    return std::move(*channel->result);
}

bool import_python_settings(ImportTargets const& targets, std::optional<Settings> const& settings)
{
    if (!settings)
        return true;
    auto const own_login = targets.has_own_login();
    if (!own_login) {
        LOG_WARNING(
            log_target, "Can't check this app's login, the Python app's isn't imported: {}", own_login.error().message);
        return false;
    }
    if (*own_login) {
        LOG_INFO(log_target, "This app has its own login, the Python app's settings aren't imported");
        return true;
    }
    import_identity(targets, *settings);
    import_proxy(targets, *settings);
    if (auto const autostart = parse_bool_setting(*settings, "boot_start_enabled")) {
        LOG_INFO(log_target, "Imported the Python app's autostart: {}", *autostart);
        settings::set_bool(targets.store, settings::keys::autostart, *autostart);
    }

    auto const secret = read_python_credential(targets.keyring, login_account, targets.credential_time_limit);
    if (!secret) {
        LOG_WARNING(log_target, "The Python app's login isn't imported: {}", secret.error().message);
        return false;
    }
    if (!*secret) {
        LOG_INFO(log_target, "Migrated from the Python app, which had no login");
        return true;
    }
    auto const login = parse_python_login(**secret);
    if (!login) {
        LOG_WARNING(log_target, "The Python app's login can't be read, the user logs in again");
        return true;
    }
    if (auto const stored = targets.store_login(*login); !stored) {
        LOG_WARNING(log_target, "Failed to store the Python app's login: {}", stored.error().message);
        return false;
    }
    LOG_INFO(log_target, "Migrated from the Python app, with its login");
    return true;
}

} // namespace larkspire::python_migration
