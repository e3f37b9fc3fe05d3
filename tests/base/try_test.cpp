#include "base/try.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/result.h"

namespace larkspire {
namespace {

namespace asio = boost::asio;

Result<int> half(int number)
{
    if (number % 2 != 0)
        return failure("halve the number", fmt::format("{} is odd", number));
    return number / 2;
}

Result<std::string> quarter(int number, int& steps)
{
    int const halved = TRY(half(number));
    ++steps;
    int const quartered = TRY(half(halved));
    ++steps;
    return std::to_string(quartered);
}

TEST(Try, YieldsTheValueOrReturnsTheErrorAtOnce)
{
    int steps = 0;
    EXPECT_EQ(quarter(12, steps).value(), "3");
    EXPECT_EQ(steps, 2);

    steps = 0;
    EXPECT_EQ(quarter(6, steps).error().message, "Failed to halve the number: 3 is odd");
    EXPECT_EQ(steps, 1);
    steps = 0;
    EXPECT_EQ(quarter(5, steps).error().message, "Failed to halve the number: 5 is odd");
    EXPECT_EQ(steps, 0);
}

asio::awaitable<Result<int>> co_half(int number)
{
    co_return half(number);
}

asio::awaitable<Result<std::string>> co_eighth(int number, int& steps)
{
    int const halved = CO_TRY(half(number));
    ++steps;
    auto awaited = co_await co_half(halved);
    int const quartered = CO_TRY(std::move(awaited));
    ++steps;
    CO_TRY_AWAIT(int const eighth, co_half(quartered));
    ++steps;
    co_return std::to_string(eighth);
}

TEST(Try, CoTryWorksInsideAsioCoroutines)
{
    struct Case {
        int number;
        std::string outcome;
        int steps;
    };
    Case const cases[] = {
        { 24, "3", 3 },
        { 12, "Failed to halve the number: 3 is odd", 2 },
        { 6, "Failed to halve the number: 3 is odd", 1 },
        { 3, "Failed to halve the number: 3 is odd", 0 },
    };
    for (auto const& [number, outcome, expected_steps] : cases) {
        SCOPED_TRACE(number);
        asio::io_context io;
        int steps = 0;
        std::optional<Result<std::string>> result;
        asio::co_spawn(io, co_eighth(number, steps),
            [&](std::exception_ptr, Result<std::string> value) { result = std::move(value); });
        io.run();
        ASSERT_TRUE(result);
        EXPECT_EQ(*result ? **result : result->error().message, outcome);
        EXPECT_EQ(steps, expected_steps);
    }
}

} // namespace
} // namespace larkspire
