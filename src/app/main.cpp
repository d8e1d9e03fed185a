// The printserver program: start-up, then the web server for the rest of the process.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/startup.h"
#include "sys/exit.h"
#include "sys/temp_file.h"

int main() {
  app::PrepareProcess();
  // Ctrl-C and SIGTERM remove the private temporary folder before the process ends.
  sys::CleanUpOnStopSignals();
  // Shared by reference with every task for the life of the process, so it is never
  // destroyed while one of them may still read it.
  static auto* config = new configuration::Config();
  int status = app::Run(*config, app::SystemHooks(), std::cout, std::cerr);
  sys::RemovePrivateTempFolder();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Other tasks may still be running: end without running static destructors under them.
  std::_Exit(status);
}
