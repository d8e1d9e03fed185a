// Ending the whole process: at once from any task, and cleanly on the system's stop signals.
#pragma once

namespace sys {

// Removes the server's private temporary folder (RemovePrivateTempFolder), flushes the
// standard streams and ends the process with `status` at once: no destructors, no exit
// handlers, and every other task stops where it is. Descriptors are closed by the system, so
// data already written to a socket still reaches its peer.
[[noreturn]] void ExitProcess(int status);

// From now on a stop asked of the process from outside (Ctrl-C or SIGTERM; on Windows Ctrl-C,
// Ctrl-Break or the console closing) first removes the private temporary folder, then ends
// the process as that stop would have without it (on POSIX systems by the same signal). A
// signal the process was started to ignore stays ignored. Call once, early in main.
void CleanUpOnStopSignals();

}  // namespace sys
