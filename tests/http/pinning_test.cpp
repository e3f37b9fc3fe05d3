#include <string>

#include <gtest/gtest.h>

#include "backend_test_fixture.h"
#include "http/backend.h"
#include "http/clients.h"

namespace larkspire::http::test {
namespace {

class Pinning : public BackendTest {
protected:
    // The outcome of a GET through the shared client: "" for an answer, else the error's text.
    std::string get(std::string const& host)
    {
        auto shared = client(app);
        if (!shared)
            return shared.error().message;
        auto response = shared->send(Request::get(backend->url(host)));
        return response ? std::string() : response.error().message;
    }
};

TEST_F(Pinning, PinnedHostsPassAndEveryOtherServerNameFails)
{
    struct Case {
        std::string host;
        std::string outcome;
    };
    for (auto const& [host, outcome] : {
             Case { "localhost", "" },
             Case { static_host, "" },
             Case { unpinned_host, "error sending request: unpinned.localhost isn't pinned" },
             // A certificate valid for the address, yet an address isn't a pinned name: the text has no name.
             Case { "127.0.0.1", "error sending request:  isn't pinned" },
         }) {
        SCOPED_TRACE(host);
        EXPECT_EQ(get(host), outcome);
    }
}

TEST_F(Pinning, AnotherKeyForAPinnedHostFailsThePin)
{
    auto settings = backend->backend();
    ASSERT_TRUE(settings);
    settings->static_host = other_key_host;
    set_backend(*settings);

    EXPECT_EQ(get(other_key_host), "error sending request: Public key pinning failed for other.localhost");
    EXPECT_EQ(get("localhost"), "");
}

TEST_F(Pinning, AnUntrustedChainFailsBeforeAnyPinRule)
{
    auto settings = backend->backend();
    ASSERT_TRUE(settings);
    settings->trusted_ca.reset();
    set_backend(*settings);

    for (std::string host : { "localhost", unpinned_host, "127.0.0.1", other_key_host }) {
        SCOPED_TRACE(host);
        EXPECT_EQ(get(host), "error sending request: invalid peer certificate: unable to get local issuer certificate");
    }
}

TEST_F(Pinning, AnUnreadableTrustedCaFailsTheClientBuild)
{
    auto settings = backend->backend();
    ASSERT_TRUE(settings);
    settings->trusted_ca = "/nonexistent/ca.pem";
    set_backend(*settings);

    auto shared = client(app);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().message, "Failed to read the trusted CA: /nonexistent/ca.pem can't be read");
}

TEST_F(Pinning, TheVerifierKnowsNoAddressesAndRefusesBrokenCaFiles)
{
    auto verifier = PinningVerifier::create({ { "localhost", std::string(64, 'a') } }, "");
    ASSERT_TRUE(verifier);
    EXPECT_TRUE((*verifier)->check_pin("localhost", std::string(64, 'a')));
    EXPECT_EQ((*verifier)->check_pin("[::1]", std::string(64, 'a')).error().message, " isn't pinned");
    EXPECT_EQ((*verifier)->check_pin("localhost", std::string(64, 'b')).error().message,
        "Public key pinning failed for localhost");

    auto broken = PinningVerifier::create({}, "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "Failed to read the trusted CA: it holds no PEM certificate");
}

} // namespace
} // namespace larkspire::http::test
