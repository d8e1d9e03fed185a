// Ending the process at once on POSIX systems.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "sys/exit.h"

namespace sys {

void ExitProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace sys
