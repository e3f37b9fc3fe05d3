// The panic hook: a program that ends abnormally leaves its reason in logs.jsonl.
#pragma once

namespace larkspire::logs {

// Installs, once per process:
// - a std::terminate handler that logs "Panic in thread '{}': {}" (the thread's name, "main", or "unnamed"; the
//   uncaught exception's what()) at error level under larkspire_app_lib::logs, writes the in-memory execution log
//   to logs.jsonl (the process is about to lose it), then runs the handler that was in place before; the process
//   ends with exit code 101;
// - handlers of SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT that append the same line for the signal and then let
//   the signal's default action end the process.
// The alternate signal stack, which lets a stack overflow be reported, is set up for the calling thread only.
void install_panic_hook();

} // namespace larkspire::logs
