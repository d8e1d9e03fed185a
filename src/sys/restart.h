// Starting this program again in place of the running process, with the same command line.
#pragma once

#include <expected>
#include <string>

namespace sys {

// Replaces the running server with a new run of its executable, started with the same
// arguments, environment and working folder, which reads its configuration anew. Returns only
// when that could not be done, with the reason; the running process then goes on unchanged.
//  - Linux: the process executes /proc/self/exe again (it keeps its process id). Every
//    descriptor but the standard streams is closed on the way, so the new run can bind the
//    same ports and opens its files afresh.
//  - Windows: a new process of the executable starts with the same command line plus
//    "--after-process ID" naming this one, which then ends with status 0; the new one waits
//    for it to end (AwaitReplacedProcess) before it takes the ports and files.
// Standard output must be flushed by the caller's streams; the C streams are flushed here.
[[nodiscard]] std::expected<void, std::string> RestartProcess();

// In a process that RestartProcess started on Windows: waits (at most 30 s) until the process
// it replaces has ended. Nothing to wait for on Linux, where the process itself runs on.
void AwaitReplacedProcess();

// True in a process that RestartProcess started in place of an earlier one whose listening
// ports may not be free again at once (Windows: the connections of the earlier process keep
// its exclusively bound ports for a while after it ended). Linux binds over them: false.
bool ReplacesEarlierRun();

}  // namespace sys
