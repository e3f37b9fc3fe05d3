// The process's standard input and output as raw byte streams, for a process that speaks a framed protocol
// with its parent on them.
#pragma once

#include "base/io.h"

namespace larkspire::platform {

// Standard input, unbuffered.
ByteReader& standard_input();
// Standard output for the caller alone: from this call on, whatever else writes to standard output (a stray
// print) goes to standard error instead, so that it can't break the protocol. Call once.
ByteWriter& take_standard_output();

} // namespace larkspire::platform
