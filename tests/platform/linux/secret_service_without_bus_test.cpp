// The Secret Service store when there is no D-Bus session at all. A binary of its own: GLib keeps the
// process's first session connection, so no other test may connect before this one.
#include "platform/linux/secret_service_credentials.h"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/credentials.h"

namespace larkspire::platform::linux {
namespace {

TEST(SecretServiceWithoutBus, EachCallFailsAtOnceNamingTheAccountAndWhy)
{
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/larkspire-test/bus", 1);
    SecretServiceCredentials store;
    namespace credentials = auth::credentials;
    constexpr std::string_view service = "nl.larkspire.computerapp";
    constexpr std::string_view cause = "failed with error 1: Could not connect: No such file or directory";

    auto const written = credentials::write(store, service, "auth_token", "token");
    auto const read = credentials::read(store, service, "auth_token");
    auto const removed = credentials::remove(store, service, "proxy_password");

    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, fmt::format("Writing credential auth_token {}", cause));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, fmt::format("Reading credential auth_token {}", cause));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message, fmt::format("Deleting credential proxy_password {}", cause));
}

} // namespace
} // namespace larkspire::platform::linux
