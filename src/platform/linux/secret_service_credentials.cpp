#include "platform/linux/secret_service_credentials.h"

#include <memory>
#include <string>

#include <libsecret/secret.h>

#include "base/try.h"

namespace larkspire::platform::linux {

namespace {

// The schema's name is part of every stored item (attribute xdg:schema) and must never change.
SecretSchema const& credential_schema()
{
    static SecretSchema const schema = [] {
        SecretSchema schema {};
        schema.name = "nl.larkspire.computerapp.Credential";
        schema.flags = SECRET_SCHEMA_NONE;
        schema.attributes[0] = { "service", SECRET_SCHEMA_ATTRIBUTE_STRING };
        schema.attributes[1] = { "account", SECRET_SCHEMA_ATTRIBUTE_STRING };
        return schema;
    }();
    return schema;
}

struct UnrefObject {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct UnrefHashTable {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct UnrefSecretValue {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct FreeItemList {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
struct FreeError {
    void operator()(GError* error) const { g_error_free(error); }
};
using ServicePtr = std::unique_ptr<SecretService, UnrefObject>;
using AttributesPtr = std::unique_ptr<GHashTable, UnrefHashTable>;
using ValuePtr = std::unique_ptr<SecretValue, UnrefSecretValue>;
using ItemListPtr = std::unique_ptr<GList, FreeItemList>;
using ErrorPtr = std::unique_ptr<GError, FreeError>;

// GError codes count within their domain (D-Bus, I/O, the Secret Service's own), so the message goes with
// the code to say which failure it is. Errors of the service arrive with the D-Bus error name in front of
// their message, or not, depending on libsecret's path; the name is dropped, except for errors that GLib
// has no code for, where only the name tells what went wrong.
std::unexpected<CredentialStoreError> store_failure(GError* raw_error)
{
    ErrorPtr error(raw_error);
    std::string name;
    if (g_dbus_error_is_remote_error(error.get())) {
        if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_DBUS_ERROR) {
            std::unique_ptr<gchar, decltype(&g_free)> remote(g_dbus_error_get_remote_error(error.get()), &g_free);
            name = remote ? remote.get() : "";
        }
        g_dbus_error_strip_remote_error(error.get());
    }
    std::string detail = error->message ? error->message : "";
    if (!name.empty())
        detail += " (" + name + ")";
    return std::unexpected(
        CredentialStoreError { .code = static_cast<std::uint32_t>(error->code), .detail = std::move(detail) });
}

// A proxy of its own per call rather than libsecret's shared one, which keeps its session with the service
// from the first call on: nothing outlives a call, so a restarted service is met afresh.
CredentialResult<ServicePtr> open_service()
{
    GError* error = nullptr;
    ServicePtr service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error));
    if (!service)
        return store_failure(error);
    return service;
}

AttributesPtr attributes_of(std::string_view service, std::string_view account)
{
    std::string const service_text(service);
    std::string const account_text(account);
    return AttributesPtr(secret_attributes_build(
        &credential_schema(), "service", service_text.c_str(), "account", account_text.c_str(), nullptr));
}

// Every matching item of every collection, locked ones included; the service asks the user to unlock those
// first. What stays locked is still listed, so a locked keyring is never taken for an empty one.
CredentialResult<ItemListPtr> find_items(SecretService* service, GHashTable* attributes, bool load_secrets)
{
    int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
    if (load_secrets)
        flags |= SECRET_SEARCH_LOAD_SECRETS;
    GError* error = nullptr;
    ItemListPtr items(secret_service_search_sync(
        service, &credential_schema(), attributes, static_cast<SecretSearchFlags>(flags), nullptr, &error));
    if (error)
        return store_failure(error);
    return items;
}

} // namespace

CredentialResult<> SecretServiceCredentials::write(
    std::string_view service, std::string_view account, std::string_view secret)
{
    auto const connection = TRY(open_service());
    auto const attributes = attributes_of(service, account);
    std::string const label = std::string(service) + "/" + std::string(account);
    // Bytes, not text: the Secret Service's text form would refuse what isn't UTF-8.
    ValuePtr value(secret_value_new(
        secret.empty() ? "" : secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream"));
    GError* error = nullptr;
    // An item with the same attributes in the default collection is replaced.
    if (!secret_service_store_sync(connection.get(), &credential_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
            label.c_str(), value.get(), nullptr, &error))
        return store_failure(error);
    return {};
}

CredentialResult<std::optional<std::string>> SecretServiceCredentials::read(
    std::string_view service, std::string_view account)
{
    auto const connection = TRY(open_service());
    auto const items
        = TRY(find_items(connection.get(), attributes_of(service, account).get(), /* load_secrets */ true));
    if (!items)
        return std::nullopt;
    // Copies in several collections (the default collection changed since the write): the newest is the
    // last write.
    SecretItem* newest = nullptr;
    for (GList* link = items.get(); link; link = link->next) {
        auto* item = static_cast<SecretItem*>(link->data);
        if (!secret_item_get_locked(item)
            && (!newest || secret_item_get_modified(item) > secret_item_get_modified(newest)))
            newest = item;
    }
    if (!newest)
        return std::unexpected(
            CredentialStoreError { .code = SECRET_ERROR_IS_LOCKED, .detail = "Cannot read a locked item" });
    ValuePtr value(secret_item_get_secret(newest));
    if (!value)
        return std::unexpected(
            CredentialStoreError { .code = SECRET_ERROR_PROTOCOL, .detail = "The Secret Service sent no secret" });
    gsize length = 0;
    char const* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::in_place, bytes, length);
}

CredentialResult<> SecretServiceCredentials::remove(std::string_view service, std::string_view account)
{
    auto const connection = TRY(open_service());
    auto const items
        = TRY(find_items(connection.get(), attributes_of(service, account).get(), /* load_secrets */ false));
    // A locked item that the user didn't unlock fails here, rather than staying behind unnoticed.
    for (GList* link = items.get(); link; link = link->next) {
        GError* error = nullptr;
        if (!secret_item_delete_sync(static_cast<SecretItem*>(link->data), nullptr, &error))
            return store_failure(error);
    }
    return {};
}

} // namespace larkspire::platform::linux
