// The managed record of the sign-in, one per process.
#pragma once

namespace larkspire::auth {

// FIXME: empty until the sign-in is built; registered in its initial state by the entry point.
struct AuthState { };

} // namespace larkspire::auth
