// The opening of a whole-agent test: a keyring of the test's own and the test backend, and at the end the agent,
// when it still runs, stopped with exit code 0 and the stored token removed.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "auth/credentials.h"
#include "base/build_settings.h"
#include "platform/linux/secret_service_credentials.h"
#include "support/agent_process.h"
#include "support/private_keyring.h"
#include "support/stored_token.h"
#include "support/test_backend.h"

namespace larkspire::test {

class AgentTest : public PrivateKeyringTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PrivateKeyringTest::SetUp());
        auto started = TestBackend::start();
        ASSERT_TRUE(started) << started.error().message;
        m_backend = std::move(*started);
    }
    void TearDown() override
    {
        if (m_agent && m_agent->running()) {
            EXPECT_EQ(m_agent->stop(), 0) << m_agent->standard_error() << m_agent->log_text();
        }
        (void)auth::credentials::remove(m_store, build_settings().identifier, auth::credentials::accounts::auth_token);
    }

    // A token pair that the backend issued, stored as a signed-in agent keeps it: the agent started next connects.
    void store_token(std::string const& access, std::string const& refresh)
    {
        auto const stored = store_issued_token(*m_backend, m_store, access, refresh);
        ASSERT_TRUE(stored) << stored.error().message;
    }

    platform::linux::SecretServiceCredentials m_store;
    std::unique_ptr<TestBackend> m_backend;
    std::unique_ptr<AgentProcess> m_agent;
};

} // namespace larkspire::test
