#include "rpa/engine/signature.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sodium.h>

#include "base/build_settings.h"
#include "base/encoding.h"

namespace larkspire::rpa::execution {

namespace detail {

struct ScriptSeal {
    static VerifiedScript seal(Script const& script) { return VerifiedScript(script.path, script.code); }
};

} // namespace detail

namespace {

bool sodium_ready()
{
    static bool const ready = sodium_init() >= 0;
    return ready;
}

std::unexpected<Error> verification_failed(std::string_view group, std::vector<std::string> const& entries)
{
    return error_text(fmt::format("RPA signature verification failed for {} {}", group, fmt::join(entries, ", ")));
}

std::unexpected<Error> not_base64(std::string_view name, std::string_view key, Error const& fault)
{
    return error_text(fmt::format("Image {}@{} is not base64: {}", name, key, fault.message));
}

// The signature text at name → key, or empty when the table has none.
template <typename Signatures>
auto const* find_signatures(Signatures const& table, std::string const& name, std::string const& key)
{
    using Entry = typename Signatures::mapped_type::mapped_type;
    auto const by_name = table.find(name);
    if (by_name == table.end())
        return static_cast<Entry const*>(nullptr);
    auto const by_key = by_name->second.find(key);
    return by_key == by_name->second.end() ? static_cast<Entry const*>(nullptr) : &by_key->second;
}

Result<ImageMap<std::string>> verify_images(ExecRequest const& request, SignatureKeys const& keys)
{
    ImageMap<std::string> images;
    std::vector<std::string> failed;
    for (auto const& [name, by_key] : request.images_locate) {
        for (auto const& [key, text] : by_key) {
            auto bytes = base64_decode(text);
            if (!bytes)
                return not_base64(name, key, bytes.error());
            auto const* signature = find_signatures(request.images_locate_signatures, name, key);
            auto const message = fmt::format("{}@{}\n{}", name, key, *bytes);
            if (!verify_signature(keys.execution, message, signature ? std::string_view(*signature) : ""))
                failed.push_back(fmt::format("{}@{}", name, key));
            images[name][key] = std::move(*bytes);
        }
    }
    if (!failed.empty())
        return verification_failed("images", failed);
    return images;
}

Result<ImageMap<std::vector<std::string>>> verify_vision_images(ExecRequest const& request, SignatureKeys const& keys)
{
    ImageMap<std::vector<std::string>> images;
    std::vector<std::string> failed;
    for (auto const& [name, by_key] : request.images_vision) {
        for (auto const& [key, texts] : by_key) {
            auto const* signatures = find_signatures(request.images_vision_signatures, name, key);
            auto& decoded = images[name][key];
            for (std::size_t index = 0; index < texts.size(); ++index) {
                auto bytes = base64_decode(texts[index]);
                if (!bytes)
                    return not_base64(name, key, bytes.error());
                std::string_view const signature
                    = signatures && index < signatures->size() ? std::string_view((*signatures)[index]) : "";
                auto const message = fmt::format("vision:{}@{}\n{}", name, key, *bytes);
                if (!verify_signature(keys.vision, message, signature))
                    failed.push_back(fmt::format("{}@{}", name, key));
                decoded.push_back(std::move(*bytes));
            }
        }
    }
    if (!failed.empty())
        return verification_failed("vision images", failed);
    return images;
}

} // namespace

SignatureKeys SignatureKeys::from(BuildSettings const& settings)
{
    return { .execution = settings.execution_keys, .vision = settings.vision_keys };
}

bool verify_signature(std::span<std::string const> keys, std::string_view message, std::string_view signature)
{
    if (signature.empty() || !sodium_ready())
        return false;
    auto const decoded = base64_decode(signature);
    // Ed25519 signatures are 64 bytes; anything else cannot verify (and must not reach libsodium, which reads 64).
    if (!decoded || decoded->size() != crypto_sign_BYTES)
        return false;
    for (auto const& key_text : keys) {
        auto const key = base64_decode(key_text);
        if (!key || key->size() != crypto_sign_PUBLICKEYBYTES)
            continue;
        if (crypto_sign_verify_detached(reinterpret_cast<unsigned char const*>(decoded->data()),
                reinterpret_cast<unsigned char const*>(message.data()), message.size(),
                reinterpret_cast<unsigned char const*>(key->data()))
            == 0)
            return true;
    }
    return false;
}

Result<std::vector<VerifiedScript>> verify_scripts(std::span<Script const> scripts, SignatureKeys const& keys)
{
    std::vector<VerifiedScript> verified;
    std::vector<std::string> failed;
    for (auto const& script : scripts) {
        auto const message = fmt::format("{}\n{}", script.path, script.code);
        if (verify_signature(keys.execution, message, script.signature))
            verified.push_back(detail::ScriptSeal::seal(script));
        else
            failed.push_back(script.path);
    }
    if (!failed.empty())
        return verification_failed("scripts", failed);
    return verified;
}

Result<VerifiedRequest> verify_signatures(ExecRequest const& request, SignatureKeys const& keys)
{
    VerifiedRequest verified;
    verified.images.images = TRY(verify_images(request, keys));
    verified.images.vision_images = TRY(verify_vision_images(request, keys));
    verified.scripts = TRY(verify_scripts(request.scripts, keys));
    return verified;
}

Result<VerifiedRequest> verify_signatures(ExecRequest const& request)
{
    return verify_signatures(request, SignatureKeys::from(build_settings()));
}

} // namespace larkspire::rpa::execution
