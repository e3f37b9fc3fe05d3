// The seam between the client and the pinning verifier inside libcurl's OpenSSL handshakes. Only the
// client's and the verifier's sources include it.
#pragma once

#include <string>

#include <curl/curl.h>

#include "http/tls.h"

namespace larkspire::http {

// Makes the handle's TLS connections use the configuration: TLS 1.2 or 1.3, the extra CA, PinningVerifier.
// The configuration must outlive the handle's connections.
CURLcode apply_tls(CURL*, TlsConfig const&);

// Names the host that the handshakes of one transfer on this thread verify, and collects the verifier's
// failure text, which libcurl's own error message would lose. One transfer per scope; not nested.
class HandshakeScope {
public:
    explicit HandshakeScope(std::string host);
    ~HandshakeScope();
    HandshakeScope(HandshakeScope const&) = delete;
    HandshakeScope& operator=(HandshakeScope const&) = delete;

    std::string const& host() const { return m_host; }
    // The verifier's text when it refused a certificate during the transfer, else empty.
    std::string const& failure() const { return m_failure; }
    void set_failure(std::string text) { m_failure = std::move(text); }

    // The scope of the calling thread's transfer, if any.
    static HandshakeScope* current();

private:
    std::string m_host;
    std::string m_failure;
    HandshakeScope* m_previous;
};

} // namespace larkspire::http
