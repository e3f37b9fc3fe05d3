#include "proxy/reachability.h"

#include <array>
#include <charconv>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/encoding.h"
#include "proxy/client_proxy.h"
#include "proxy/pac.h"
#include "proxy/services.h"

namespace larkspire::proxy {

namespace {

using boost::asio::ip::tcp;

bool is_time_out(std::string_view error)
{
    // libcurl's text for CURLE_OPERATION_TIMEDOUT, whatever the step that ran out of time.
    return error.find("Timeout was reached") != std::string_view::npos
        || error.find("timed out") != std::string_view::npos;
}

std::string target_of(AppHandle const& app)
{
    auto* wired = services(app);
    auto url = wired == nullptr ? std::nullopt : parse_url(wired->backend_url);
    if (!url)
        return {};
    return fmt::format("{}:{}", url->host, port_or_default(*url).value_or(443));
}

// The tunnel's status code, or why there is none.
std::optional<std::uint16_t> tunnel_status(AppHandle const& app, Url const& proxy,
    std::optional<settings::ProxyLogin> const& login, std::chrono::milliseconds limit)
{
    auto const port = port_or_default(proxy);
    auto const target = target_of(app);
    if (proxy.host.empty() || !port || target.empty())
        return std::nullopt;
    std::string host = proxy.host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);

    std::string request = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", target, target);
    if (login) {
        auto const pair = login->first + ":" + login->second;
        request += "Proxy-Authorization: Basic " + base64_encode(std::string_view(pair)) + "\r\n";
    }
    request += "\r\n";

    boost::asio::io_context context;
    tcp::resolver resolver(context);
    tcp::socket socket(context);
    std::array<char, 12> reply {};
    std::optional<std::uint16_t> status;
    resolver.async_resolve(host, std::to_string(*port), [&](auto error, tcp::resolver::results_type found) {
        if (error)
            return;
        boost::asio::async_connect(socket, found, [&](auto error, auto const&) {
            if (error)
                return;
            boost::asio::async_write(socket, boost::asio::buffer(request), [&](auto error, std::size_t) {
                if (error)
                    return;
                boost::asio::async_read(socket, boost::asio::buffer(reply), [&](auto error, std::size_t) {
                    if (error)
                        return;
                    // The second piece between blanks of "HTTP/1.1 407".
                    std::string_view text(reply.data(), reply.size());
                    auto const blank = text.find(' ');
                    if (blank == std::string_view::npos)
                        return;
                    auto code = text.substr(blank + 1);
                    code = code.substr(0, code.find(' '));
                    if (code.starts_with('+'))
                        code.remove_prefix(1);
                    std::uint16_t number = 0;
                    auto const [end, failed] = std::from_chars(code.data(), code.data() + code.size(), number);
                    if (failed == std::errc() && end == code.data() + code.size() && !code.empty())
                        status = number;
                });
            });
        });
    });
    context.run_for(limit);
    return status;
}

} // namespace

std::string outcome_text(ProxyTestOutcome const& outcome)
{
    if (std::holds_alternative<Answers>(outcome))
        return "answers";
    if (std::holds_alternative<AsksForLogin>(outcome))
        return "asks for a login";
    return fmt::format("fails ({})", std::get<Fails>(outcome).error);
}

ProxyTestOutcome test_through_proxy(
    AppHandle const& app, Url const& proxy, std::optional<settings::ProxyLogin> const& login)
{
    auto* wired = services(app);
    if (wired == nullptr)
        return Fails { "the proxy code isn't wired" };
    auto probe = wired->neighbours.probe_backend(proxy.text);
    if (probe)
        return Answers {};
    auto const text = probe.error().message;
    if (is_time_out(text))
        return Fails { text };
    auto const status = tunnel_status(app, proxy, login, wired->tunnel_time_limit);
    if (status == 407)
        return AsksForLogin {};
    return Fails { text };
}

bool test_without_detected_proxy(AppHandle const& app)
{
    auto* wired = services(app);
    if (wired == nullptr)
        return false;
    auto const machine = machine_proxy(app);
    return wired->neighbours
        .probe_backend(machine ? std::optional<std::string>(machine->text) : std::optional<std::string>())
        .has_value();
}

AutoProxyAnswer winhttp_auto_proxy(AppHandle const& app)
{
    auto* wired = services(app);
    if (wired == nullptr)
        return {};
    auto configuration = wired->system.automatic_configuration();
    if (!configuration)
        return {};
    AutoProxyAnswer answer;
    answer.auto_detect = configuration->auto_detect;
    answer.pac_url = configuration->pac_url;
    if (answer.pac_url && answer.pac_url->find_first_not_of(" \t\r\n\f\v") == std::string::npos)
        answer.pac_url.reset();
    if (!answer.auto_detect && !answer.pac_url)
        return answer;
    if (!answer.pac_url) {
        answer.answer = AutoProxyError { auto_proxy_errors::detection_failed };
        return answer;
    }
    auto script = wired->neighbours.fetch_script(*answer.pac_url);
    if (!script) {
        answer.answer = AutoProxyError { auto_proxy_errors::script_not_loaded };
        return answer;
    }
    auto const target = parse_url(wired->backend_url);
    auto const url = target ? target->text : wired->backend_url;
    auto found = find_proxy_for_url(*script, url, target ? target->host : std::string());
    if (!found) {
        answer.answer = AutoProxyError { auto_proxy_errors::script_failed };
        return answer;
    }
    answer.answer = ProxyText { named_proxy(proxy_list_of_pac_answer(*found)) };
    return answer;
}

std::optional<std::string> proxy_list_of_pac_answer(std::string_view answer)
{
    std::string list;
    while (!answer.empty()) {
        auto const end = answer.find(';');
        auto entry = answer.substr(0, end);
        answer = end == std::string_view::npos ? std::string_view() : answer.substr(end + 1);
        auto const first = entry.find_first_not_of(" \t");
        if (first == std::string_view::npos)
            continue;
        entry.remove_prefix(first);
        auto const blank = entry.find_first_of(" \t");
        auto const kind = entry.substr(0, blank);
        auto address = blank == std::string_view::npos ? std::string_view() : entry.substr(blank + 1);
        address = address.substr(address.find_first_not_of(" \t") == std::string_view::npos
                ? address.size()
                : address.find_first_not_of(" \t"));
        address = address.substr(0, address.find_first_of(" \t"));
        std::string scheme;
        if (kind == "PROXY" || kind == "HTTP")
            scheme = "http://";
        else if (kind == "HTTPS")
            scheme = "https://";
        else if (kind == "SOCKS" || kind == "SOCKS4")
            scheme = "socks4://";
        else if (kind == "SOCKS5")
            scheme = "socks5://";
        else
            continue; // DIRECT, and what no standard names.
        if (address.empty())
            continue;
        if (!list.empty())
            list += ';';
        list += scheme + std::string(address);
    }
    if (list.empty())
        return std::nullopt;
    return list;
}

} // namespace larkspire::proxy
