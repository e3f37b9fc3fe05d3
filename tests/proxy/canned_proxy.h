// A proxy on 127.0.0.1 of the test's own that answers every request with the same bytes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace larkspire::test {

using boost::asio::ip::tcp;

// Answers every request with the same bytes and closes; it keeps what it was sent.
class CannedProxy {
public:
    explicit CannedProxy(std::string reply)
        : m_reply(std::move(reply))
        , m_acceptor(m_context, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
        , m_thread([this] { serve(); })
    {
    }
    ~CannedProxy()
    {
        m_context.stop();
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", m_acceptor.local_endpoint().port()); }
    std::vector<std::string> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    void serve()
    {
        accept();
        m_context.run();
    }
    void accept()
    {
        m_acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
            if (error)
                return;
            auto connection = std::make_shared<tcp::socket>(std::move(socket));
            auto buffer = std::make_shared<std::string>();
            boost::asio::async_read_until(*connection, boost::asio::dynamic_buffer(*buffer), "\r\n\r\n",
                [this, connection, buffer](boost::system::error_code, std::size_t) {
                    {
                        std::lock_guard lock(m_mutex);
                        m_requests.push_back(*buffer);
                    }
                    boost::asio::async_write(*connection, boost::asio::buffer(m_reply),
                        [connection](boost::system::error_code, std::size_t) { connection->close(); });
                });
            accept();
        });
    }

    std::string m_reply;
    boost::asio::io_context m_context;
    tcp::acceptor m_acceptor;
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::jthread m_thread;
};

} // namespace larkspire::test
