// The extension's reply to the challenge, read from its text; apart from the rest of the authentication so that
// the fuzz target reaches it alone.
#include "browser/bridge_auth.h"

namespace larkspire::native_messaging::bridge {

constexpr auto json_record(json::Tag<AuthReplyAuth>)
{
    return json::record<AuthReplyAuth>(
        "Auth", json::optional("nonce", &AuthReplyAuth::nonce), json::optional("hmac", &AuthReplyAuth::hmac));
}

constexpr auto json_record(json::Tag<AuthReplyUnpaired>)
{
    return json::record<AuthReplyUnpaired>("Unpaired", json::defaulted("browser", &AuthReplyUnpaired::browser),
        json::defaulted("extensionVersion", &AuthReplyUnpaired::extension_version),
        json::defaulted("nativeError", &AuthReplyUnpaired::native_error),
        json::defaulted("lastPairing", &AuthReplyUnpaired::last_pairing));
}

Result<AuthReply> read_auth_reply(std::string_view text)
{
    auto document = TRY(json::parse_document(text));
    Json& value = document.value;
    if (!value.is_object())
        return json::invalid_type(value, "internally tagged enum AuthReply");
    auto const tag = value.find("type");
    if (tag == value.end())
        return json::missing_field("type");
    if (json::ReadContext(document.duplicates).is_duplicate(value, "type"))
        return json::duplicate_field("type");
    static constexpr std::string_view variants[] = { "auth", "unpaired" };
    if (!tag->is_string())
        return json::invalid_type(*tag, "variant identifier");
    auto const name = tag->get<std::string>();
    if (name == "auth")
        return AuthReply(TRY(json::read_document<AuthReplyAuth>(std::move(document))));
    if (name == "unpaired")
        return AuthReply(TRY(json::read_document<AuthReplyUnpaired>(std::move(document))));
    return json::unknown_variant(name, variants);
}

} // namespace larkspire::native_messaging::bridge
