// Ending the process on Windows: at once, and after the cleanup on a console's stop events.
#include <windows.h>

#include <cstdio>
#include <iostream>

#include "sys/exit.h"
#include "sys/temp_file.h"

namespace sys {
namespace {

// Runs on a task of its own; FALSE hands the event on to the default handler, which ends the
// process.
BOOL WINAPI onConsoleStop(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      RemovePrivateTempFolder();
      std::fflush(nullptr);
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

void ExitProcess(int status) {
  RemovePrivateTempFolder();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::ExitProcess(static_cast<UINT>(status));
}

void CleanUpOnStopSignals() { ::SetConsoleCtrlHandler(onConsoleStop, TRUE); }

}  // namespace sys
