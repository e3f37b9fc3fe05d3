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

#define CO_TRY(expression)                                             \
    __extension__({                                                    \
        auto&& try_result_ = (expression);                             \
        if (!try_result_) [[unlikely]]                                 \
            co_return std::unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                                \
    })
