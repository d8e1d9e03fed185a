// Ending the process at once on Windows.
#include <windows.h>

#include <cstdio>
#include <iostream>

#include "sys/exit.h"

namespace sys {

void ExitProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::ExitProcess(static_cast<UINT>(status));
}

}  // namespace sys
