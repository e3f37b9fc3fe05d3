// TRY yields the value of a Result, or returns its error from the enclosing function; CO_TRY does the same
// with co_return. __extension__ stops -Wpedantic from flagging the GNU statement expression.
#pragma once

#include <expected>
#include <utility>

#define TRY(expression)                                             \
    __extension__({                                                 \
        auto&& try_result_ = (expression);                          \
        if (!try_result_) [[unlikely]]                              \
            return std::unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                             \
    })

// Never CO_TRY(co_await ...): g++ 12 stops with an internal compiler error on a co_await inside a statement
// expression. Await into a variable first, or use CO_TRY_AWAIT.
#define CO_TRY(expression)                                             \
    __extension__({                                                    \
        auto&& try_result_ = (expression);                             \
        if (!try_result_) [[unlikely]]                                 \
            co_return std::unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                                \
    })

// A statement: awaits the awaitable, co_returns its error, or declares the variable with its value:
//     CO_TRY_AWAIT(auto client, build_client(app));
#define CO_TRY_AWAIT(declaration, awaitable) CO_TRY_AWAIT_AS_(declaration, awaitable, CO_TRY_NAME_(__COUNTER__))
#define CO_TRY_NAME_(counter) CO_TRY_JOIN_(co_try_result_, counter)
#define CO_TRY_JOIN_(a, b) a##b
#define CO_TRY_AWAIT_AS_(declaration, awaitable, name)      \
    auto name = co_await (awaitable);                       \
    if (!name) [[unlikely]]                                 \
        co_return std::unexpected(std::move(name).error()); \
    declaration = std::move(name).value()
