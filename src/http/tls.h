// Certificate pinning: the TLS configuration of every backend client, whose only certificate verifier is
// PinningVerifier. The verifier accepts a server certificate when the ordinary chain and name verification
// passes (the system's CA store, plus the developer configuration's extra CA in developer builds), the host
// is one of the pinned hosts, and the SHA-256 of the certificate's SubjectPublicKeyInfo is the host's pin.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace larkspire::http {

struct PinnedHost {
    std::string host;        // A DNS name, compared byte for byte.
    std::string spki_sha256; // 64 lower-case hex digits.
};

class PinningVerifier {
public:
    // `extra_ca_pem`: certificates trusted besides the system's (PEM; may be empty).
    static Result<std::shared_ptr<PinningVerifier const>> create(
        std::vector<PinnedHost>, std::string_view extra_ca_pem);
    ~PinningVerifier();

    std::vector<PinnedHost> const& pins() const { return m_pins; }
    // The pin rules after a passed chain check: an IP address and an unknown host aren't pinned, and the
    // key digest must be the host's. Fails with the texts the handshake reports.
    Result<> check_pin(std::string_view host, std::string_view spki_sha256) const;

    struct Roots;
    Roots const& extra_roots() const { return *m_roots; }

private:
    PinningVerifier(std::vector<PinnedHost>, std::unique_ptr<Roots>);
    std::vector<PinnedHost> m_pins;
    std::unique_ptr<Roots> m_roots;
};

// TLS 1.2 and 1.3 with OpenSSL's default suites and groups, PinningVerifier as the certificate verifier, no
// client certificate. Copies share the verifier, which holds no mutable state.
class TlsConfig {
public:
    explicit TlsConfig(std::shared_ptr<PinningVerifier const> verifier)
        : m_verifier(std::move(verifier))
    {
    }
    PinningVerifier const& verifier() const { return *m_verifier; }

private:
    std::shared_ptr<PinningVerifier const> m_verifier;
};

// PinningVerifier's whole check of a chain met outside our own handshakes (a web view's): `pem_chain` is the
// server's certificate first, then the intermediates it sent. The errors are those of a handshake.
Result<> verify_certificate_chain(PinningVerifier const&, std::string_view pem_chain, std::string_view host);

// The backend's configuration: its host and the static host, both with their pins.
Result<TlsConfig> tls_config();

// True when the text is an IPv4 or IPv6 address (IPv6 with or without brackets).
bool is_ip_address(std::string_view host);

} // namespace larkspire::http
