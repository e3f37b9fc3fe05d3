// Our HTTP client over libcurl: blocking HTTPS requests with time-outs, a bounded response body, redirects
// followed by us (so that every TLS handshake knows the host it verifies), and kept-alive connections.
// A Client is a cheap, shared handle; its requests may run on any number of threads at once. Calls block:
// callers on the task runtime run them on the pool for blocking work.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/tls.h"

namespace larkspire::http {

struct Header {
    std::string name;
    std::string value;
    friend bool operator==(Header const&, Header const&) = default;
};
using Headers = std::vector<Header>;

inline constexpr std::size_t default_max_body_bytes = 32 * 1024 * 1024;

// A request body that the connection takes piece by piece as it sends, for a payload that is not to be copied
// whole or that paces itself (a read may block). The client reads it in order, and from the first byte again
// when it must send the request once more: a redirect that keeps the body, or a kept-alive connection that
// turned out to be closed. Read on the thread that sends the request.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The whole length, announced as Content-Length.
    virtual std::uint64_t size() const = 0;
    // Fills the front of `buffer` with the next bytes: at least one while any are left, never more than the
    // buffer holds. An error fails the request with its text.
    virtual Result<std::size_t> read(std::span<char> buffer) = 0;
    // Back to the first byte; false when the body can't be sent again.
    virtual bool rewind() = 0;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // Sent in place of `body`, which must then be empty.
    std::shared_ptr<BodySource> body_source;
    // Bounds this request as a whole, in place of the client's total time-out.
    std::optional<std::chrono::milliseconds> timeout;
    // A longer response body fails the request.
    std::size_t max_body_bytes = default_max_body_bytes;
    // On a connection of its own, never a kept-alive one: libcurl sends a request once more when a reused
    // connection turns out to be closed, which a request that must not reach the server twice (a token
    // request, whose codes serve once) can't have.
    bool fresh_connection = false;
    // Ends the request wherever it is (connecting, sending, waiting for the answer) once a stop is requested,
    // from any thread; one requested before the send ends it before anything is sent. The error's text is then
    // "error sending request: the request was stopped".
    std::stop_token stop;

    static Request get(std::string url);
    static Request head(std::string url);
    static Request post(std::string url, std::string body, std::string_view content_type);
    // Replaces a header of the same name (names compare without case).
    Request& set_header(std::string name, std::string value);
};

struct Response {
    int status = 0;
    Headers headers; // Of the final response, in the order received.
    std::string body;

    std::optional<std::string_view> header(std::string_view name) const;
    bool success() const { return status >= 200 && status <= 299; }
};

// Why send() failed, beside the error's text, for callers that act on the kind of failure.
struct SendFailure {
    enum class Cause {
        None,        // No failure.
        Connect,     // No connection could be made: refused, unreachable, the name not resolved (the server's or
                     // the proxy's), or not established within the connect time-out.
        ProxyTunnel, // The proxy refused the tunnel; proxy_status holds its status.
        Build,       // The request could not be made ("builder error: …"): nothing was sent.
        Other,       // Anything else: the TLS handshake or its verification, the request, the response.
    };
    Cause cause = Cause::None;
    int proxy_status = 0;
};

class Client;

// The settings of a client. A default builder is the library's defaults: no time-outs, redirects followed
// (at most 10), any scheme, no user agent, the system's proxy settings, libcurl's own certificate checks.
class ClientBuilder {
public:
    ClientBuilder& user_agent(std::string);
    // Verifies every server certificate with the configuration's PinningVerifier.
    ClientBuilder& tls(TlsConfig);
    // Only https request URLs: any other scheme fails before a connection is made (redirects too).
    ClientBuilder& https_only(bool);
    // Every request through this proxy; the login in the URL, if any, is sent as the proxy's Basic login.
    // Without one, the proxy environment variables apply as libcurl reads them (http_proxy, HTTPS_PROXY,
    // ALL_PROXY, NO_PROXY). An empty URL is no proxy at all, not even the environment's.
    ClientBuilder& proxy(std::string url);
    // Establishing the connection: TCP, proxy tunnel and TLS.
    ClientBuilder& connect_timeout(std::chrono::milliseconds);
    // Each wait for data, whatever the method: once the connection stands, the request fails when no byte
    // arrives, and none can be sent, for this long. The time a BodySource spends in read() is its own and
    // doesn't count. The error's cause is "Operation too slow. …".
    ClientBuilder& read_timeout(std::chrono::milliseconds);
    // The whole request, body included.
    ClientBuilder& timeout(std::chrono::milliseconds);
    // 0 hands every redirect to the caller as the response itself.
    ClientBuilder& max_redirects(int);
    // Connects to 127.0.0.1 for this host name, whatever the port; TLS still verifies the name.
    ClientBuilder& loopback_host(std::string host);

    Result<Client> build() const;

    struct Settings {
        std::optional<std::string> user_agent;
        std::optional<TlsConfig> tls;
        bool https_only = false;
        std::optional<std::string> proxy;
        std::optional<std::chrono::milliseconds> connect_timeout;
        std::optional<std::chrono::milliseconds> read_timeout;
        std::optional<std::chrono::milliseconds> timeout;
        int max_redirects = 10;
        std::vector<std::string> loopback_hosts;
    };
    Settings const& settings() const { return m_settings; }

private:
    Settings m_settings;
};

class Client {
public:
    // Sends the request, following redirects as the client allows. The error's text is "error sending
    // request: …" when no response arrived (a pin failure carries the verifier's text, a body source's failure
    // its own), "error reading response body: …" when the body failed. Request URLs never appear in it.
    Result<Response> send(Request const&) const;
    // The same; `failure` receives why it failed (Cause::None when it did not).
    Result<Response> send(Request const&, SendFailure& failure) const;

    // Two handles of the same client compare equal.
    friend bool operator==(Client const&, Client const&) = default;

    struct State;

private:
    friend class ClientBuilder;
    explicit Client(std::shared_ptr<State const> state)
        : m_state(std::move(state))
    {
    }
    std::shared_ptr<State const> m_state;
};

} // namespace larkspire::http
