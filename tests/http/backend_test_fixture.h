// One local test backend per test process, with the names the pinning tests need, the HTTP clients pointed
// at it before each test, and the log pipeline writing to a fresh folder.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/app_handle.h"
#include "logs/log_fixture.h"
#include "support/test_backend.h"

namespace larkspire::http::test {

// Served with the backend's key: localhost, the static host and an unpinned name; other.localhost has a
// second key.
inline constexpr char static_host[] = "static.localhost";
inline constexpr char unpinned_host[] = "unpinned.localhost";
inline constexpr char other_key_host[] = "other.localhost";

class BackendTest : public logs::test::LogTest {
protected:
    static void SetUpTestSuite()
    {
        larkspire::test::TestBackendOptions options;
        options.names = { static_host, unpinned_host };
        options.other_key_name = other_key_host;
        auto started = larkspire::test::TestBackend::start(std::move(options));
        if (started)
            backend = std::move(*started);
        else
            start_error = started.error().message;
    }
    static void TearDownTestSuite() { backend.reset(); }
    void SetUp() override
    {
        ASSERT_NE(backend, nullptr) << start_error;
        auto used = backend->use();
        ASSERT_TRUE(used) << used.error().message;
        auto reset = backend->reset();
        ASSERT_TRUE(reset) << reset.error().message;
    }

    static inline std::unique_ptr<larkspire::test::TestBackend> backend;
    static inline std::string start_error;
    AppHandle app;
};

} // namespace larkspire::http::test
