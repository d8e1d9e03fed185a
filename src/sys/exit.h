// Ending the whole process at once, from any task.
#pragma once

namespace sys {

// Flushes the standard streams and ends the process with `status` at once: no destructors,
// no exit handlers, and every other task stops where it is. Descriptors are closed by the
// system, so data already written to a socket still reaches its peer.
[[noreturn]] void ExitProcess(int status);

}  // namespace sys
