// Ending the process on POSIX systems: at once, and after the cleanup on SIGINT and SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <thread>

#include "sys/exit.h"
#include "sys/temp_file.h"

namespace sys {
namespace {

// The stop signals reach the cleanup task through this pipe: a signal handler may only write.
int stopPipe[2] = {-1, -1};
constexpr int kStopSignals[] = {SIGINT, SIGTERM};
// Whether onStopSignal handles the signal of the same place in kStopSignals.
bool handled[std::size(kStopSignals)] = {};

void onStopSignal(int signal) {
  const int saved = errno;
  const auto number = static_cast<unsigned char>(signal);
  [[maybe_unused]] ssize_t written = ::write(stopPipe[1], &number, 1);
  errno = saved;
}

// Waits for a stop signal, removes the private folder and ends the process by the signal.
void cleanUpThenStop() {
  unsigned char number = 0;
  ssize_t got = 0;
  do {
    got = ::read(stopPipe[0], &number, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) {
    // The pipe failed (it cannot end: its writing end stays open): the signals end the
    // process by themselves again rather than go unheard.
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
      if (handled[i]) ::signal(kStopSignals[i], SIG_DFL);
    }
    return;
  }
  const int signal = number;
  RemovePrivateTempFolder();
  std::fflush(nullptr);
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  // Delivered to this task before raise returns: the process ends as the signal ends it.
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace

void ExitProcess(int status) {
  RemovePrivateTempFolder();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

void CleanUpOnStopSignals() {
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) return;  // the signals then end the process as ever
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    struct sigaction old {};
    if (::sigaction(kStopSignals[i], nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    handled[i] = ::sigaction(kStopSignals[i], &action, nullptr) == 0;
  }
  // A signal that comes before the task runs waits in the pipe.
  std::thread(cleanUpThenStop).detach();
}

}  // namespace sys
