#include "http/client.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/try.h"
#include "http/request_log.h"
#include "http/tls_curl.h"

namespace larkspire::http {

namespace {

using namespace std::chrono_literals;

void ensure_curl()
{
    // curl_global_init is thread-safe in this libcurl (it reports the "threadsafe" feature).
    static CURLcode const code = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)code;
}

struct FreeEasy {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct FreeMulti {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct FreeShare {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
struct FreeList {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct FreeUrl {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Easy = std::unique_ptr<CURL, FreeEasy>;
using Multi = std::unique_ptr<CURLM, FreeMulti>;
using List = std::unique_ptr<curl_slist, FreeList>;
using Url = std::unique_ptr<CURLU, FreeUrl>;

bool equal_without_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::optional<std::string_view> find_header(Headers const& headers, std::string_view name)
{
    for (auto const& header : headers) {
        if (equal_without_case(header.name, name))
            return header.value;
    }
    return std::nullopt;
}

void remove_header(Headers& headers, std::string_view name)
{
    std::erase_if(headers, [&](Header const& header) { return equal_without_case(header.name, name); });
}

bool valid_header_text(std::string_view text)
{
    return std::ranges::none_of(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool valid_header_name(std::string_view name)
{
    return !name.empty() && std::ranges::all_of(name, [](char c) { return c > 0x20 && c < 0x7f && c != ':'; });
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK)
        return std::nullopt;
    std::string result(text);
    curl_free(text);
    return result;
}

struct ParsedUrl {
    std::string scheme; // lower case
    std::string host;   // lower case; IPv6 in brackets
    std::string origin; // scheme, host and port as the connection sees them
};

std::optional<ParsedUrl> parse_url(std::string_view text)
{
    Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    auto host = url_part(url.get(), CURLUPART_HOST);
    if (!scheme || !host)
        return std::nullopt;
    auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    auto lower = [](std::string value) {
        std::ranges::transform(value, value.begin(), [](unsigned char c) { return std::tolower(c); });
        return value;
    };
    ParsedUrl parsed { lower(*scheme), lower(*host), {} };
    parsed.origin = fmt::format("{}://{}:{}", parsed.scheme, parsed.host, port.value_or(""));
    return parsed;
}

std::optional<std::string> resolve_location(std::string_view base, std::string_view location)
{
    Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, std::string(location).c_str(), CURLU_URLENCODE) != CURLUE_OK)
        return std::nullopt;
    return url_part(url.get(), CURLUPART_URL);
}

bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A transfer handle with the multi handle that runs it, whose pool keeps the handle's connections alive between
// requests, as curl_easy_perform's own multi handle would.
struct TransferHandle {
    Easy easy;
    Multi multi; // Last: its connections close before the easy handle goes.
};

} // namespace

struct Client::State {
    ClientBuilder::Settings settings; // First member: the verifier in it outlives every connection below.
    List connect_to;
    mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::unique_ptr<CURLSH, FreeShare> share; // DNS and TLS sessions, shared by the handles below.
    // Idle handles, each with its own kept-alive connections (libcurl does not support sharing connections
    // between threads). A request takes the most recently used one, so a warm connection is reused.
    mutable std::mutex idle_lock;
    mutable std::vector<TransferHandle> idle;
    static constexpr std::size_t max_idle = 16;

    // Null members when libcurl could not make them.
    TransferHandle take_handle() const
    {
        {
            std::lock_guard lock(idle_lock);
            if (!idle.empty()) {
                TransferHandle handle = std::move(idle.back());
                idle.pop_back();
                curl_easy_reset(handle.easy.get());
                return handle;
            }
        }
        TransferHandle handle { Easy(curl_easy_init()), Multi(curl_multi_init()) };
        // The connection pool that curl_easy_perform gives a handle.
        if (handle.multi)
            curl_multi_setopt(handle.multi.get(), CURLMOPT_MAXCONNECTS, 5L);
        return handle;
    }

    void give_back(TransferHandle handle) const
    {
        std::lock_guard lock(idle_lock);
        if (idle.size() < max_idle)
            idle.push_back(std::move(handle));
    }

    ~State()
    {
        // Handles first: they detach from the share, which can only then be cleaned up.
        idle.clear();
    }
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* state)
{
    static_cast<Client::State const*>(state)->share_locks[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* state)
{
    static_cast<Client::State const*>(state)->share_locks[data].unlock();
}

struct Transfer {
    std::size_t max_body_bytes = 0;
    bool body_too_large = false;
    bool got_status_line = false;
    bool connected = false; // The connection stood (TLS and any proxy tunnel included) and the request began.
    // When a byte last came in or went out, or the connection stood; the read time-out counts from here.
    std::chrono::steady_clock::time_point last_progress;
    bool read_timed_out = false;
    bool stopped = false;
    Headers headers;
    std::string body;

    BodySource* source = nullptr;
    std::uint64_t source_size = 0;
    std::uint64_t source_sent = 0;
    std::optional<std::string> source_failure;
};

int on_connected(void* user, char*, char*, int, int)
{
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.connected = true;
    transfer.last_progress = std::chrono::steady_clock::now();
    return CURL_PREREQFUNC_OK;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::uint64_t const left = transfer.source_size - transfer.source_sent;
    if (left == 0)
        return 0;
    std::size_t const room = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
    auto got = transfer.source->read(std::span<char>(buffer, room));
    if (!got) {
        transfer.source_failure = std::move(got).error().message;
        return CURL_READFUNC_ABORT;
    }
    if (*got == 0 || *got > room) {
        transfer.source_failure = "the body source gave a wrong number of bytes";
        return CURL_READFUNC_ABORT;
    }
    transfer.source_sent += *got;
    // However long the source took, that was its own pace, not a stalled connection.
    transfer.last_progress = std::chrono::steady_clock::now();
    return *got;
}

int on_seek(void* user, curl_off_t offset, int origin)
{
    auto& transfer = *static_cast<Transfer*>(user);
    if (offset != 0 || origin != SEEK_SET || !transfer.source->rewind())
        return CURL_SEEKFUNC_CANTSEEK;
    transfer.source_sent = 0;
    return CURL_SEEKFUNC_OK;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t const length = size * count;
    if (transfer.body.size() + length > transfer.max_body_bytes) {
        transfer.body_too_large = true;
        return 0; // Makes libcurl fail the transfer with a write error.
    }
    transfer.body.append(data, length);
    transfer.last_progress = std::chrono::steady_clock::now();
    return length;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t const length = size * count;
    transfer.last_progress = std::chrono::steady_clock::now();
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new response (after 100 Continue, say): only the last one's headers count.
        transfer.headers.clear();
        transfer.got_status_line = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        transfer.headers.push_back({ std::string(line.substr(0, colon)), std::string(value) });
    }
    return length;
}

struct Hop {
    std::string method;
    std::string url;
    std::string host;
    Headers const* headers = nullptr;
    std::string const* body = nullptr;
    BodySource* source = nullptr; // In place of body when set.
    std::optional<std::chrono::milliseconds> timeout;
    std::size_t max_body_bytes = 0;
    bool fresh_connection = false;
    std::stop_token stop;
};

#define SET(option, value)                                                                       \
    do {                                                                                         \
        if (CURLcode set_code_ = curl_easy_setopt(handle, option, value); set_code_ != CURLE_OK) \
            return failure("prepare the request", curl_easy_strerror(set_code_));                \
    } while (false)

Result<> configure(CURL* handle, Client::State const& state, Hop const& hop, Transfer& transfer, curl_slist* headers,
    char* error_buffer)
{
    auto const& settings = state.settings;
    SET(CURLOPT_URL, hop.url.c_str());
    SET(CURLOPT_NOSIGNAL, 1L);
    SET(CURLOPT_ERRORBUFFER, error_buffer);
    SET(CURLOPT_SHARE, state.share.get());
    SET(CURLOPT_PROTOCOLS_STR, settings.https_only ? "https" : "http,https");
    SET(CURLOPT_FOLLOWLOCATION, 0L); // Redirects are ours: each hop's handshake must know its host.
    SET(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    SET(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (hop.fresh_connection)
        SET(CURLOPT_FRESH_CONNECT, 1L);
    if (settings.user_agent)
        SET(CURLOPT_USERAGENT, settings.user_agent->c_str());
    if (settings.connect_timeout)
        SET(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(settings.connect_timeout->count(), 1)));
    if (hop.timeout)
        SET(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(hop.timeout->count(), 1)));
    if (settings.proxy) {
        SET(CURLOPT_PROXY, settings.proxy->c_str());
        SET(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
    if (state.connect_to)
        SET(CURLOPT_CONNECT_TO, state.connect_to.get());
    if (settings.tls) {
        if (CURLcode code = apply_tls(handle, *settings.tls); code != CURLE_OK)
            return failure("prepare the request", curl_easy_strerror(code));
    }

    if (hop.method == "HEAD") {
        SET(CURLOPT_NOBODY, 1L);
    } else if (hop.method == "GET" && hop.body->empty() && !hop.source) {
        SET(CURLOPT_HTTPGET, 1L);
    } else {
        if (hop.method != "POST")
            SET(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
        if (hop.source) {
            transfer.source = hop.source;
            transfer.source_size = hop.source->size();
            SET(CURLOPT_POST, 1L);
            SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.source_size));
            SET(CURLOPT_READFUNCTION, on_read);
            SET(CURLOPT_READDATA, &transfer);
            SET(CURLOPT_SEEKFUNCTION, on_seek);
            SET(CURLOPT_SEEKDATA, &transfer);
        } else if (hop.method == "POST" || !hop.body->empty()) {
            SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
            SET(CURLOPT_POSTFIELDS, hop.body->data());
        }
    }
    SET(CURLOPT_HTTPHEADER, headers);
    // A HEAD answer announces the length of a body it doesn't carry.
    if (hop.method != "HEAD")
        SET(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(hop.max_body_bytes));
    SET(CURLOPT_WRITEFUNCTION, on_body);
    SET(CURLOPT_WRITEDATA, &transfer);
    SET(CURLOPT_HEADERFUNCTION, on_header);
    SET(CURLOPT_HEADERDATA, &transfer);
    SET(CURLOPT_PREREQFUNCTION, on_connected);
    SET(CURLOPT_PREREQDATA, &transfer);
    return {};
}

#undef SET

// No connection to the server, or to its proxy, could be made.
bool is_connect_failure(CURLcode code, Transfer const& transfer)
{
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return true;
    case CURLE_OPERATION_TIMEDOUT:
        return !transfer.connected;
    default:
        return false;
    }
}

CURLcode multi_code_as_easy(CURLMcode code)
{
    return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
}

// curl_easy_perform's own loop, with the read time-out as one more deadline: libcurl has none. Its low-speed
// limit can't stand in for it, as it averages over several seconds and counts the bytes just sent, so that a
// request whose answer never comes would outlast the time-out by that window. Every byte received or sent
// starts the wait again; until the connection stands, the connect time-out alone applies. A stop wakes the poll
// and ends the transfer.
CURLcode run_transfer(TransferHandle const& handle, Transfer& transfer,
    std::optional<std::chrono::milliseconds> read_timeout, std::stop_token const& stop)
{
    CURL* easy = handle.easy.get();
    CURLM* multi = handle.multi.get();
    if (stop.stop_requested()) {
        transfer.stopped = true;
        return CURLE_ABORTED_BY_CALLBACK;
    }
    if (CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK)
        return multi_code_as_easy(added);
    // curl_multi_wakeup is the one call that another thread may make on the handle.
    std::stop_callback const wake(stop, [multi] { curl_multi_wakeup(multi); });
    CURLcode result = CURLE_OK;
    curl_off_t sent = 0;
    curl_off_t received = 0;
    while (true) {
        int running = 0;
        if (CURLMcode performed = curl_multi_perform(multi, &running); performed != CURLM_OK) {
            result = multi_code_as_easy(performed);
            break;
        }
        if (running == 0) {
            int queued = 0;
            CURLMsg const* message = curl_multi_info_read(multi, &queued);
            result = message && message->msg == CURLMSG_DONE ? message->data.result : CURLE_BAD_FUNCTION_ARGUMENT;
            break;
        }
        if (stop.stop_requested()) {
            transfer.stopped = true;
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Bytes that left through the socket, which the callbacks don't see.
        curl_off_t now_sent = 0;
        curl_off_t now_received = 0;
        curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &now_sent);
        curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &now_received);
        auto const now = std::chrono::steady_clock::now();
        if (now_sent != sent || now_received != received) {
            sent = now_sent;
            received = now_received;
            transfer.last_progress = now;
        }
        int wait_ms = 1000;
        if (read_timeout && transfer.connected) {
            auto const left = *read_timeout - (now - transfer.last_progress);
            if (left <= 0ns) {
                transfer.read_timed_out = true;
                result = CURLE_OPERATION_TIMEDOUT;
                break;
            }
            auto const left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            wait_ms = static_cast<int>(std::min<std::int64_t>(left_ms, 1000));
        }
        // Returns sooner for libcurl's own timers.
        if (CURLMcode polled = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); polled != CURLM_OK) {
            result = multi_code_as_easy(polled);
            break;
        }
    }
    // Taken out mid-transfer, the handle's connection is closed rather than kept.
    curl_multi_remove_handle(multi, easy);
    return result;
}

std::string read_timeout_text(std::chrono::milliseconds read_timeout)
{
    // libcurl's words for a stalled transfer, which callers and logs know.
    return fmt::format("Operation too slow. Less than 1 bytes/sec transferred the last {} seconds",
        std::chrono::duration<double>(read_timeout).count());
}

Result<Response> perform(Client::State const& state, Hop const& hop, SendFailure& send_failure)
{
    List headers;
    for (auto const& header : *hop.headers) {
        if (!valid_header_name(header.name) || !valid_header_text(header.value)) {
            send_failure.cause = SendFailure::Cause::Build;
            return larkspire::error_text("builder error: invalid header");
        }
        std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        curl_slist* list = curl_slist_append(headers.get(), line.c_str());
        if (!list)
            return failure("prepare the request", "out of memory");
        (void)headers.release();
        headers.reset(list);
    }
    // No "Expect: 100-continue" round trip for larger bodies.
    if (curl_slist* list = curl_slist_append(headers.get(), "Expect:")) {
        (void)headers.release();
        headers.reset(list);
    }

    TransferHandle handle = state.take_handle();
    if (!handle.easy || !handle.multi)
        return failure("prepare the request", "libcurl could not make a handle");
    Transfer transfer;
    transfer.max_body_bytes = hop.max_body_bytes;
    std::array<char, CURL_ERROR_SIZE> error_buffer {};
    TRY(configure(handle.easy.get(), state, hop, transfer, headers.get(), error_buffer.data()));

    HandshakeScope scope(hop.host);
    CURLcode const code = run_transfer(handle, transfer, state.settings.read_timeout, hop.stop);
    long status = 0;
    curl_easy_getinfo(handle.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    long connect_status = 0;
    curl_easy_getinfo(handle.easy.get(), CURLINFO_HTTP_CONNECTCODE, &connect_status);
    // A handle whose transfer failed may hold a half-used connection; libcurl closes such connections itself.
    state.give_back(std::move(handle));

    if (code != CURLE_OK) {
        std::string cause = !scope.failure().empty() ? scope.failure()
            : error_buffer[0] != '\0'                ? std::string(error_buffer.data())
                                                     : std::string(curl_easy_strerror(code));
        if (transfer.body_too_large || code == CURLE_FILESIZE_EXCEEDED)
            cause = fmt::format("the body is larger than {} bytes", hop.max_body_bytes);
        if (transfer.source_failure)
            cause = *transfer.source_failure;
        if (transfer.read_timed_out)
            cause = read_timeout_text(*state.settings.read_timeout);
        send_failure.cause
            = is_connect_failure(code, transfer) ? SendFailure::Cause::Connect : SendFailure::Cause::Other;
        if (transfer.stopped)
            return larkspire::error_text(error_text({ "error sending request", "the request was stopped" }));
        if (status == 0 && connect_status >= 300) {
            send_failure = SendFailure { SendFailure::Cause::ProxyTunnel, static_cast<int>(connect_status) };
            return larkspire::error_text(error_text({ "error sending request",
                fmt::format("the proxy refused the tunnel with {}", status_text(send_failure.proxy_status)) }));
        }
        if (status != 0 && transfer.got_status_line)
            return larkspire::error_text(error_text({ "error reading response body", cause }));
        return larkspire::error_text(error_text({ "error sending request", cause }));
    }
    return Response { static_cast<int>(status), std::move(transfer.headers), std::move(transfer.body) };
}

} // namespace

Request Request::get(std::string url)
{
    Request request;
    request.url = std::move(url);
    return request;
}

Request Request::head(std::string url)
{
    Request request;
    request.method = "HEAD";
    request.url = std::move(url);
    return request;
}

Request Request::post(std::string url, std::string body, std::string_view content_type)
{
    Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.body = std::move(body);
    request.set_header("Content-Type", std::string(content_type));
    return request;
}

Request& Request::set_header(std::string name, std::string value)
{
    remove_header(headers, name);
    headers.push_back({ std::move(name), std::move(value) });
    return *this;
}

std::optional<std::string_view> Response::header(std::string_view name) const
{
    return find_header(headers, name);
}

ClientBuilder& ClientBuilder::user_agent(std::string text)
{
    m_settings.user_agent = std::move(text);
    return *this;
}

ClientBuilder& ClientBuilder::tls(TlsConfig config)
{
    m_settings.tls = std::move(config);
    return *this;
}

ClientBuilder& ClientBuilder::https_only(bool only)
{
    m_settings.https_only = only;
    return *this;
}

ClientBuilder& ClientBuilder::proxy(std::string url)
{
    m_settings.proxy = std::move(url);
    return *this;
}

ClientBuilder& ClientBuilder::connect_timeout(std::chrono::milliseconds duration)
{
    m_settings.connect_timeout = duration;
    return *this;
}

ClientBuilder& ClientBuilder::read_timeout(std::chrono::milliseconds duration)
{
    m_settings.read_timeout = duration;
    return *this;
}

ClientBuilder& ClientBuilder::timeout(std::chrono::milliseconds duration)
{
    m_settings.timeout = duration;
    return *this;
}

ClientBuilder& ClientBuilder::max_redirects(int count)
{
    m_settings.max_redirects = std::max(count, 0);
    return *this;
}

ClientBuilder& ClientBuilder::loopback_host(std::string host)
{
    m_settings.loopback_hosts.push_back(std::move(host));
    return *this;
}

Result<Client> ClientBuilder::build() const
{
    ensure_curl();
    if (m_settings.user_agent && !valid_header_text(*m_settings.user_agent))
        return larkspire::error_text("builder error: the user agent isn't a valid header value");
    if (m_settings.proxy && !m_settings.proxy->empty()) {
        auto proxy = parse_url(*m_settings.proxy);
        static constexpr std::array schemes { "http", "https", "socks4", "socks4a", "socks5", "socks5h" };
        if (!proxy || std::ranges::find(schemes, proxy->scheme) == schemes.end())
            return larkspire::error_text("builder error: the proxy URL can't be used");
    }

    auto state = std::make_shared<Client::State>();
    state->settings = m_settings;
    for (auto const& host : m_settings.loopback_hosts) {
        if (!valid_header_text(host) || host.find(':') != std::string::npos)
            return larkspire::error_text("builder error: invalid loopback host name");
        // Any port of this name goes to the same port on 127.0.0.1.
        curl_slist* list = curl_slist_append(state->connect_to.get(), fmt::format("{}::127.0.0.1:", host).c_str());
        if (!list)
            return larkspire::error_text("builder error: out of memory");
        (void)state->connect_to.release();
        state->connect_to.reset(list);
    }
    state->share.reset(curl_share_init());
    if (!state->share)
        return larkspire::error_text("builder error: libcurl could not make a share");
    curl_share_setopt(state->share.get(), CURLSHOPT_USERDATA, state.get());
    curl_share_setopt(state->share.get(), CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(state->share.get(), CURLSHOPT_UNLOCKFUNC, unlock_share);
    curl_share_setopt(state->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(state->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return Client(std::move(state));
}

namespace {

Result<Response> send_following_redirects(Client::State const& state, Request const& request, SendFailure& failure)
{
    auto const& settings = state.settings;
    auto const total = request.timeout ? request.timeout : settings.timeout;
    auto const start = std::chrono::steady_clock::now();
    if (request.body_source && !request.body.empty()) {
        failure.cause = SendFailure::Cause::Build;
        return larkspire::error_text("builder error: a request with both a body and a body source");
    }

    std::string method = request.method;
    std::string url = request.url;
    std::string body = request.body;
    std::shared_ptr<BodySource> source = request.body_source;
    Headers headers = request.headers;
    for (int redirects = 0;; ++redirects) {
        auto parsed = parse_url(url);
        if (!parsed) {
            failure.cause = SendFailure::Cause::Build;
            return larkspire::error_text("builder error: invalid URL");
        }
        if (settings.https_only ? parsed->scheme != "https" : parsed->scheme != "https" && parsed->scheme != "http")
            return larkspire::error_text("error sending request: the URL scheme isn't allowed");
        if (source && redirects > 0 && !source->rewind())
            return larkspire::error_text("error following redirect: the body can't be sent again");

        // The total time-out bounds the request with all its redirects.
        std::optional<std::chrono::milliseconds> remaining;
        if (total) {
            remaining = *total - std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            if (*remaining <= 0ms)
                return larkspire::error_text("error sending request: operation timed out");
        }
        Hop const hop {
            .method = method,
            .url = url,
            .host = parsed->host,
            .headers = &headers,
            .body = &body,
            .source = source.get(),
            .timeout = remaining,
            .max_body_bytes = request.max_body_bytes,
            .fresh_connection = request.fresh_connection,
            .stop = request.stop,
        };
        auto response = TRY(perform(state, hop, failure));
        if (!is_redirect(response.status) || settings.max_redirects == 0)
            return response;
        auto location = response.header("Location");
        if (!location)
            return response;
        if (redirects == settings.max_redirects)
            return larkspire::error_text("error following redirect: too many redirects");
        auto next = resolve_location(url, *location);
        if (!next)
            return larkspire::error_text("error following redirect: the location isn't a valid URL");
        if ((response.status != 307 && response.status != 308 && method == "POST")
            || (response.status == 303 && method != "HEAD")) {
            method = "GET";
            body.clear();
            source.reset();
            remove_header(headers, "Content-Type");
            remove_header(headers, "Content-Length");
        }
        // Credentials stay with the origin they were meant for.
        if (auto next_parsed = parse_url(*next); !next_parsed || next_parsed->origin != parsed->origin) {
            remove_header(headers, "Authorization");
            remove_header(headers, "Cookie");
            remove_header(headers, "Proxy-Authorization");
        }
        url = std::move(*next);
    }
}

} // namespace

Result<Response> Client::send(Request const& request) const
{
    SendFailure failure;
    return send(request, failure);
}

Result<Response> Client::send(Request const& request, SendFailure& failure) const
{
    failure = SendFailure {};
    auto response = send_following_redirects(*m_state, request, failure);
    if (!response && failure.cause == SendFailure::Cause::None)
        failure.cause = SendFailure::Cause::Other;
    return response;
}

} // namespace larkspire::http
