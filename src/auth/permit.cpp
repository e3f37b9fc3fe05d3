#include "auth/permit.h"

#include <chrono>

#include "base/runtime.h"

namespace larkspire::auth {

Permit::Hold::~Hold()
{
    if (m_permit)
        m_permit->m_taken = false;
}

std::optional<Permit::Hold> Permit::try_take()
{
    if (m_taken.exchange(true))
        return std::nullopt;
    return Hold(*this);
}

boost::asio::awaitable<Permit::Hold> Permit::take()
{
    using namespace std::chrono_literals;
    for (;;) {
        if (auto hold = try_take())
            co_return std::move(*hold);
        co_await sleep_for(10ms);
    }
}

} // namespace larkspire::auth
