#include "logs/panic.h"

#include <atomic>
#include <csignal>
#include <exception>
#include <string>

#include <unistd.h>

#include "base/thread.h"
#include "logs/crash_record.h"
#include "logs/log.h"
#include "logs/log_file.h"
#include "logs/memory_log.h"

namespace larkspire::logs {

namespace {

constexpr int panic_exit_code = 101;

std::terminate_handler g_previous_terminate = nullptr;
std::atomic<bool> g_terminating { false };
std::atomic<bool> g_terminate_logged { false };
std::atomic<bool> g_signal_recorded { false };
alignas(16) char g_alternate_stack[64 * 1024];

struct FatalSignal {
    int number;
    char const* description;
};

constexpr FatalSignal fatal_signals[] = {
    { SIGSEGV, "fatal signal SIGSEGV" },
    { SIGBUS, "fatal signal SIGBUS" },
    { SIGFPE, "fatal signal SIGFPE" },
    { SIGILL, "fatal signal SIGILL" },
    { SIGABRT, "fatal signal SIGABRT" },
};

std::string_view panicking_thread_name()
{
    auto const name = current_thread_name();
    return name.empty() ? std::string_view("unnamed") : name;
}

std::string describe_current_exception()
{
    auto const exception = std::current_exception();
    if (!exception)
        return "terminate called without an active exception";
    try {
        std::rethrow_exception(exception);
    } catch (std::exception const& error) {
        return error.what();
    } catch (...) {
        return "terminate called after throwing an exception that is not a std::exception";
    }
}

void log_termination() noexcept
{
    try {
        auto const thread = panicking_thread_name();
        auto const description = describe_current_exception();
        // This thread may have failed inside the pipeline; waiting for its own lock would hang the crash.
        if (this_thread_holds_log_state()) {
            write_crash_record(thread, description);
            return;
        }
        LOG_ERROR("larkspire_app_lib::logs", "Panic in thread '{}': {}", thread, description);
        LockedLogState state;
        if (state->log_folder)
            log_upload::append_entries(state, take_memory_log(state));
    } catch (...) {
        // Out of memory or worse: the process ends without its line.
    }
}

[[noreturn]] void on_terminate()
{
    if (!g_terminating.exchange(true)) {
        log_termination();
        g_terminate_logged = true;
    } else {
        // Another thread is logging its own termination: give it a moment before the previous handler ends all.
        for (int waited = 0; waited < 200 && !g_terminate_logged; ++waited)
            ::usleep(10'000);
    }
    if (g_previous_terminate != nullptr)
        g_previous_terminate(); // The standard one prints the exception and aborts; on_fatal_signal turns that into
                                // 101.
    ::_exit(panic_exit_code);
}

void on_fatal_signal(int number)
{
    // The abort that ends a logged termination.
    if (number == SIGABRT && g_terminating)
        ::_exit(panic_exit_code);
    if (!g_signal_recorded.exchange(true)) {
        for (auto const& signal : fatal_signals) {
            if (signal.number == number)
                write_crash_record(panicking_thread_name(), signal.description);
        }
    }
    // SA_RESETHAND restored the default action; the signal is blocked until this handler returns, then it ends the
    // process the way it would have without us (a fault also recurs when the instruction is retried).
    ::raise(number);
}

} // namespace

void install_panic_hook()
{
    static std::atomic<bool> installed { false };
    if (installed.exchange(true))
        return;
    prepare_crash_record();
    g_previous_terminate = std::set_terminate(on_terminate);

    stack_t stack {};
    stack.ss_sp = g_alternate_stack;
    stack.ss_size = sizeof g_alternate_stack;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action { };
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    for (auto const& signal : fatal_signals)
        ::sigaction(signal.number, &action, nullptr);
}

} // namespace larkspire::logs
