#include "http/user_agent.h"

#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "platform/platform_word.h"

namespace larkspire::http {
namespace {

// The user agent is process-wide and set once: this test binary holds no other test that sets it.
TEST(UserAgent, IsSetOnceAndKeepsTheFirstValue)
{
    EXPECT_EQ(user_agent(), "");
    auto const text = format_user_agent(build_settings().version, platform::platform_word);
    EXPECT_EQ(text, "Larkspire/2.0.8 (linux; linux)");
    EXPECT_TRUE(set_user_agent(text));
    EXPECT_FALSE(set_user_agent("Other/1.0"));
    EXPECT_EQ(user_agent(), "Larkspire/2.0.8 (linux; linux)");
}

} // namespace
} // namespace larkspire::http
