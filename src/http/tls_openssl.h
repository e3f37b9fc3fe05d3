// The pinning verifier on an OpenSSL context of our own, for connections that libcurl doesn't make (the
// backend's WebSocket). Only sources that use OpenSSL directly include it.
#pragma once

#include <string_view>

#include <openssl/ssl.h>

#include "base/result.h"
#include "http/tls.h"

namespace larkspire::http {

// TLS 1.2 or 1.3 and the extra CA in the context's store, the way every backend client has them. The system's
// CA store is the caller's to load.
Result<> prepare_context(SSL_CTX*, PinningVerifier const&);

// PinningVerifier's whole check of one handshake's chain, in place of OpenSSL's: the chain to a trusted root,
// validity and the name (or address) of `host`, then the pin rules. The error is the text the handshake reports
// ("invalid peer certificate: …", "Public key pinning failed for …", "… isn't pinned").
Result<> verify_chain(X509_STORE_CTX*, PinningVerifier const&, std::string_view host);

} // namespace larkspire::http
