// Throw-away Ed25519 key pairs made at run time, for tests that need signed scripts and images. The private
// halves live only in memory; the public halves are handed to the code under test as its key lists.
#pragma once

#include <array>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "base/encoding.h"
#include "rpa/engine/exec_request.h"
#include "rpa/engine/signature.h"

namespace larkspire::test {

class TestKeyPair {
public:
    TestKeyPair()
    {
        if (sodium_init() < 0)
            throw std::runtime_error("sodium_init failed");
        crypto_sign_keypair(m_public.data(), m_secret.data());
    }
    TestKeyPair(TestKeyPair const&) = delete;
    TestKeyPair& operator=(TestKeyPair const&) = delete;
    ~TestKeyPair() { sodium_memzero(m_secret.data(), m_secret.size()); }

    // Base64 of the 32 key bytes, the form of the build's key lists.
    std::string public_key() const { return base64_encode(std::as_bytes(std::span(m_public))); }
    // Base64 of the 64-byte detached signature.
    std::string sign(std::string_view message) const
    {
        std::array<unsigned char, crypto_sign_BYTES> signature {};
        crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<unsigned char const*>(message.data()),
            message.size(), m_secret.data());
        return base64_encode(std::as_bytes(std::span(signature)));
    }

private:
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> m_public {};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> m_secret {};
};

// One execution key and one vision key, signing as the backend does.
class TestSigner {
public:
    rpa::execution::SignatureKeys keys() const { return { { m_execution.public_key() }, { m_vision.public_key() } }; }

    TestKeyPair const& execution_key() const { return m_execution; }
    TestKeyPair const& vision_key() const { return m_vision; }

    rpa::Script script(std::string path, std::string code) const
    {
        auto signature = m_execution.sign(fmt::format("{}\n{}", path, code));
        return { std::move(path), std::move(code), std::move(signature) };
    }
    // The signature of an image's raw bytes under its name and key.
    std::string image_signature(std::string_view name, std::string_view key, std::string_view bytes) const
    {
        return m_execution.sign(fmt::format("{}@{}\n{}", name, key, bytes));
    }
    std::string vision_signature(std::string_view name, std::string_view key, std::string_view bytes) const
    {
        return m_vision.sign(fmt::format("vision:{}@{}\n{}", name, key, bytes));
    }

    // Signs and verifies (path, code) pairs, for tests of the parts that take only verified scripts.
    std::vector<rpa::execution::VerifiedScript> verified(std::vector<std::pair<std::string, std::string>> sources) const
    {
        std::vector<rpa::Script> scripts;
        for (auto& [path, code] : sources)
            scripts.push_back(script(std::move(path), std::move(code)));
        auto verified = rpa::execution::verify_scripts(scripts, keys());
        if (!verified)
            throw std::runtime_error(verified.error().message);
        return std::move(*verified);
    }

private:
    TestKeyPair m_execution;
    TestKeyPair m_vision;
};

} // namespace larkspire::test
