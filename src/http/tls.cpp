#include "http/tls.h"

#include <arpa/inet.h>

#include <array>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/try.h"
#include "http/backend.h"
#include "http/tls_curl.h"
#include "http/tls_openssl.h"

namespace larkspire::http {

struct PinningVerifier::Roots {
    struct FreeX509 {
        void operator()(X509* certificate) const { X509_free(certificate); }
    };
    std::vector<std::unique_ptr<X509, FreeX509>> certificates;
};

namespace {

thread_local HandshakeScope* current_scope = nullptr;

std::string openssl_error_text()
{
    unsigned long const code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown OpenSSL error";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

Result<std::unique_ptr<PinningVerifier::Roots>> parse_roots(std::string_view pem)
{
    auto roots = std::make_unique<PinningVerifier::Roots>();
    if (pem.empty())
        return roots;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio)
        return failure("read the trusted CA", openssl_error_text());
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        roots->certificates.emplace_back(certificate);
    // The loop ends on the error "no start line" after the last certificate; that one is expected.
    ERR_clear_error();
    if (roots->certificates.empty())
        return failure("read the trusted CA", "it holds no PEM certificate");
    return roots;
}

std::string hex(std::span<unsigned char const> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

// The SHA-256 of the certificate's SubjectPublicKeyInfo, DER-encoded whole (tag and length included).
std::optional<std::string> spki_sha256(X509* certificate)
{
    X509_PUBKEY* key = X509_get_X509_PUBKEY(certificate);
    if (!key)
        return std::nullopt;
    unsigned char* der = nullptr;
    int const length = i2d_X509_PUBKEY(key, &der);
    if (length <= 0)
        return std::nullopt;
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest {};
    SHA256(der, static_cast<std::size_t>(length), digest.data());
    OPENSSL_free(der);
    return hex(digest);
}

// Runs in place of OpenSSL's chain verification for each server certificate of libcurl's handshakes.
int verify_certificate(X509_STORE_CTX* context, void* argument)
{
    auto const& verifier = *static_cast<PinningVerifier const*>(argument);
    HandshakeScope* scope = HandshakeScope::current();
    auto verified = verify_chain(context, verifier, scope ? scope->host() : std::string());
    if (!verified) {
        if (scope)
            scope->set_failure(std::move(verified).error().message);
        return 0;
    }
    return 1;
}

CURLcode configure_context(CURL*, void* ssl_context, void* argument)
{
    auto* context = static_cast<SSL_CTX*>(ssl_context);
    auto const& verifier = *static_cast<PinningVerifier const*>(argument);
    if (!prepare_context(context, verifier))
        return CURLE_SSL_CIPHER;
    SSL_CTX_set_cert_verify_callback(context, verify_certificate, const_cast<PinningVerifier*>(&verifier));
    return CURLE_OK;
}

} // namespace

Result<> prepare_context(SSL_CTX* context, PinningVerifier const& verifier)
{
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1)
        return failure("set up TLS", openssl_error_text());
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    for (auto const& certificate : verifier.extra_roots().certificates) {
        // A store that libcurl keeps for later connections may have it already; adding it again is harmless.
        X509_STORE_add_cert(store, certificate.get());
    }
    ERR_clear_error();
    return {};
}

Result<> verify_chain(X509_STORE_CTX* context, PinningVerifier const& verifier, std::string_view host_view)
{
    std::string const host(host_view);
    // The ordinary verification first: the chain to a trusted root, validity, and the name (or address).
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context);
    std::string const bare_host = host.starts_with('[') && host.ends_with(']') ? host.substr(1, host.size() - 2) : host;
    if (is_ip_address(bare_host)) {
        X509_VERIFY_PARAM_set1_ip_asc(parameters, bare_host.c_str());
    } else {
        X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(parameters, host.data(), host.size());
    }
    if (X509_verify_cert(context) <= 0) {
        int const code = X509_STORE_CTX_get_error(context);
        return larkspire::error_text(fmt::format("invalid peer certificate: {}", X509_verify_cert_error_string(code)));
    }

    X509* leaf = X509_STORE_CTX_get0_cert(context);
    auto digest = leaf ? spki_sha256(leaf) : std::nullopt;
    auto checked = digest
        ? verifier.check_pin(host, *digest)
        : Result<>(larkspire::error_text("invalid peer certificate: the certificate is badly encoded"));
    if (!checked) {
        X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
        return checked;
    }
    return {};
}

Result<> verify_certificate_chain(PinningVerifier const& verifier, std::string_view pem_chain, std::string_view host)
{
    auto chain = parse_roots(pem_chain);
    if (!chain)
        return larkspire::error_text("invalid peer certificate: the certificate is badly encoded");
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    // The stack only borrows the certificates, which `chain` owns.
    auto free_stack = [](STACK_OF(X509) * stack) { sk_X509_free(stack); };
    std::unique_ptr<STACK_OF(X509), decltype(free_stack)> intermediates(sk_X509_new_null(), free_stack);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!store || !intermediates || !context || X509_STORE_set_default_paths(store.get()) != 1)
        return failure("verify the certificate", openssl_error_text());
    for (auto const& certificate : verifier.extra_roots().certificates)
        X509_STORE_add_cert(store.get(), certificate.get());
    auto const& certificates = (*chain)->certificates;
    for (std::size_t index = 1; index < certificates.size(); ++index)
        sk_X509_push(intermediates.get(), certificates[index].get());
    if (X509_STORE_CTX_init(context.get(), store.get(), certificates.front().get(), intermediates.get()) != 1)
        return failure("verify the certificate", openssl_error_text());
    // A server's certificate, as the handshake checks it.
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
    auto verified = verify_chain(context.get(), verifier, host);
    ERR_clear_error();
    return verified;
}

PinningVerifier::PinningVerifier(std::vector<PinnedHost> pins, std::unique_ptr<Roots> roots)
    : m_pins(std::move(pins))
    , m_roots(std::move(roots))
{
}

PinningVerifier::~PinningVerifier() = default;

Result<std::shared_ptr<PinningVerifier const>> PinningVerifier::create(
    std::vector<PinnedHost> pins, std::string_view extra_ca_pem)
{
    auto roots = TRY(parse_roots(extra_ca_pem));
    return std::shared_ptr<PinningVerifier const>(new PinningVerifier(std::move(pins), std::move(roots)));
}

Result<> PinningVerifier::check_pin(std::string_view host, std::string_view spki_sha256) const
{
    std::string_view const bare = host.starts_with('[') && host.ends_with(']') ? host.substr(1, host.size() - 2) : host;
    // An address has no name to look up: the text is the one for an empty name.
    if (is_ip_address(bare))
        return larkspire::error_text(" isn't pinned");
    for (auto const& pin : m_pins) {
        if (pin.host != host)
            continue;
        if (pin.spki_sha256 == spki_sha256)
            return {};
        return larkspire::error_text(fmt::format("Public key pinning failed for {}", host));
    }
    return larkspire::error_text(fmt::format("{} isn't pinned", host));
}

bool is_ip_address(std::string_view host)
{
    if (host.starts_with('[') && host.ends_with(']'))
        host = host.substr(1, host.size() - 2);
    std::string const text(host);
    std::array<unsigned char, 16> address {};
    return inet_pton(AF_INET, text.c_str(), address.data()) == 1
        || inet_pton(AF_INET6, text.c_str(), address.data()) == 1;
}

Result<TlsConfig> tls_config()
{
    auto const settings = backend();
    std::vector<PinnedHost> pins;
    if (auto host = backend_host(); !host.empty())
        pins.push_back({ host, settings->backend_pin });
    if (settings->static_host)
        pins.push_back({ *settings->static_host, settings->static_pin });
    std::string extra_ca;
    if (settings->trusted_ca) {
        std::ifstream file(*settings->trusted_ca, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        if (!file)
            return failure("read the trusted CA", fmt::format("{} can't be read", settings->trusted_ca->string()));
        extra_ca = std::move(text).str();
    }
    auto verifier = TRY(PinningVerifier::create(std::move(pins), extra_ca));
    return TlsConfig(std::move(verifier));
}

CURLcode apply_tls(CURL* handle, TlsConfig const& config)
{
    CURLcode code = curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (code == CURLE_OK)
        code = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    if (code == CURLE_OK)
        code = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (code == CURLE_OK)
        code = curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, configure_context);
    if (code == CURLE_OK)
        code = curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, const_cast<PinningVerifier*>(&config.verifier()));
    return code;
}

HandshakeScope::HandshakeScope(std::string host)
    : m_host(std::move(host))
    , m_previous(current_scope)
{
    current_scope = this;
}

HandshakeScope::~HandshakeScope()
{
    current_scope = m_previous;
}

HandshakeScope* HandshakeScope::current()
{
    return current_scope;
}

} // namespace larkspire::http
