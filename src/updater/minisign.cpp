#include "updater/minisign.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "base/try.h"

namespace larkspire::updater {

namespace {

constexpr std::size_t key_id_bytes = 8;

Result<std::string> from_base64(std::string_view text, std::string_view what)
{
    // The line ends of a file's text are not part of its Base64.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    std::string decoded(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), text.data(), text.size(),
            nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        return error_text(fmt::format("the {} is not Base64", what));
    decoded.resize(length);
    return decoded;
}

std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool verifies(std::string_view signature, std::string_view message, std::string_view key)
{
    return crypto_sign_verify_detached(reinterpret_cast<unsigned char const*>(signature.data()),
               reinterpret_cast<unsigned char const*>(message.data()), message.size(),
               reinterpret_cast<unsigned char const*>(key.data()))
        == 0;
}

} // namespace

Result<std::string> verify_minisign(std::string_view data, std::string_view signature, std::string_view public_key)
{
    if (sodium_init() < 0)
        return error_text("libsodium could not be initialised");
    // The key file: an untrusted comment, then Base64 of "Ed", the key id and the Ed25519 key.
    auto const key_file = TRY(from_base64(public_key, "updater's public key"));
    auto const key_lines = lines_of(key_file);
    if (key_lines.size() < 2)
        return error_text("the updater's public key is not a minisign public key");
    auto const key = TRY(from_base64(key_lines[1], "updater's public key"));
    if (key.size() != 2 + key_id_bytes + crypto_sign_PUBLICKEYBYTES || !key.starts_with("Ed"))
        return error_text("the updater's public key is not a minisign Ed25519 public key");

    // The signature file: an untrusted comment, the signature line, "trusted comment: …", the global signature.
    auto const signature_file = TRY(from_base64(signature, "signature"));
    auto const lines = lines_of(signature_file);
    constexpr std::string_view trusted_prefix = "trusted comment: ";
    if (lines.size() < 4 || !lines[2].starts_with(trusted_prefix))
        return error_text("the signature is not a minisign signature");
    auto const line = TRY(from_base64(lines[1], "signature"));
    if (line.size() != 2 + key_id_bytes + crypto_sign_BYTES)
        return error_text("the signature is not a minisign signature");
    auto const algorithm = std::string_view(line).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED")
        return error_text("the signature's algorithm is not known");
    if (std::string_view(line).substr(2, key_id_bytes) != std::string_view(key).substr(2, key_id_bytes))
        return error_text("the signature was made with another key than the updater's");
    auto const key_bytes = std::string_view(key).substr(2 + key_id_bytes);
    auto const signature_bytes = std::string_view(line).substr(2 + key_id_bytes);

    bool valid = false;
    if (algorithm == "ED") {
        // Prehashed: the signature covers BLAKE2b-512 of the data.
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(
            digest, sizeof digest, reinterpret_cast<unsigned char const*>(data.data()), data.size(), nullptr, 0);
        valid = verifies(
            signature_bytes, std::string_view(reinterpret_cast<char const*>(digest), sizeof digest), key_bytes);
    } else {
        valid = verifies(signature_bytes, data, key_bytes);
    }
    if (!valid)
        return error_text("the signature does not match the data");

    auto const global = TRY(from_base64(lines[3], "signature"));
    if (global.size() != crypto_sign_BYTES)
        return error_text("the signature is not a minisign signature");
    std::string covered(signature_bytes);
    covered += lines[2].substr(trusted_prefix.size());
    if (!verifies(global, covered, key_bytes))
        return error_text("the trusted comment of the signature does not verify");
    return std::string(lines[2].substr(trusted_prefix.size()));
}

} // namespace larkspire::updater
