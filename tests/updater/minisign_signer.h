// minisign signatures made in the test with libsodium, in both of minisign's forms, and the key in the Base64
// form of its key file, as the updater reads them.
#pragma once

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include <sodium.h>

namespace larkspire::updater::test {

inline std::string to_base64(std::string_view bytes)
{
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    return text;
}

struct MinisignSigner {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key {};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key {};
    std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08";

    MinisignSigner()
    {
        if (sodium_init() < 0)
            std::abort();
        crypto_sign_keypair(public_key.data(), secret_key.data());
    }

    std::string key_text() const
    {
        std::string const key = "Ed" + key_id + std::string(reinterpret_cast<char const*>(public_key.data()), 32);
        return to_base64("untrusted comment: minisign public key\n" + to_base64(key) + "\n");
    }

    std::string raw_signature(std::string_view message) const
    {
        std::string signature(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
            reinterpret_cast<unsigned char const*>(message.data()), message.size(), secret_key.data());
        return signature;
    }

    // The signature file's text as Base64; `prehashed` signs BLAKE2b-512 of the data ("ED").
    std::string sign(std::string_view data, bool prehashed, std::string_view trusted = "timestamp:1 file:p.tar.gz",
        std::string_view signed_trusted = {}) const
    {
        std::string signature;
        if (prehashed) {
            unsigned char digest[crypto_generichash_BYTES_MAX];
            crypto_generichash(
                digest, sizeof digest, reinterpret_cast<unsigned char const*>(data.data()), data.size(), nullptr, 0);
            signature = raw_signature(std::string_view(reinterpret_cast<char const*>(digest), sizeof digest));
        } else {
            signature = raw_signature(data);
        }
        auto const global = raw_signature(signature + std::string(signed_trusted.empty() ? trusted : signed_trusted));
        return to_base64(fmt_file(prehashed ? "ED" : "Ed", signature, trusted, global));
    }

    std::string fmt_file(std::string_view algorithm, std::string const& signature, std::string_view trusted,
        std::string const& global) const
    {
        return "untrusted comment: signature from minisign secret key\n"
            + to_base64(std::string(algorithm) + key_id + signature) + "\ntrusted comment: " + std::string(trusted)
            + "\n" + to_base64(global) + "\n";
    }
};

} // namespace larkspire::updater::test
