// Restarting the server on Windows: a new process of the executable, then this one ends.
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "sys/command_line.h"
#include "sys/restart.h"
#include "sys/temp_file.h"
#include "sys/wide_windows.h"

namespace sys {
namespace {

// Names the process a restarted server waits for; never given by a person.
constexpr std::wstring_view kAfterProcess = L"--after-process";

// The most a new run waits for the old one: it ends right after starting the new one, so
// this is only reached when something holds it up.
constexpr DWORD kAwaitLimitMs = 30000;

// The process's own command line, split as the C runtime splits it.
std::vector<std::wstring> ownArguments() {
  std::vector<std::wstring> args;
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  ::LocalFree(argv);
  return args;
}

[[nodiscard]] std::expected<std::wstring, std::string> ownProgram() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) {
      return std::unexpected("restart: GetModuleFileName: " + ErrorText(::GetLastError()));
    }
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= 32768) return std::unexpected(std::string("restart: program path too long"));
    path.resize(path.size() * 2);
  }
}

// The process named by "--after-process ID", 0 when there is none.
DWORD replacedProcess() {
  std::vector<std::wstring> args = ownArguments();
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == kAfterProcess) {
      return static_cast<DWORD>(std::wcstoul(args[i + 1].c_str(), nullptr, 10));
    }
  }
  return 0;
}

}  // namespace

std::expected<void, std::string> RestartProcess() {
  auto program = ownProgram();
  if (!program) return std::unexpected(program.error());
  // The same arguments, less the process an earlier restart waited for, plus this one.
  std::vector<std::wstring> own = ownArguments();
  std::vector<std::string> argv{Narrow(*program)};
  for (size_t i = 1; i < own.size(); ++i) {
    if (own[i] == kAfterProcess) {
      ++i;
      continue;
    }
    argv.push_back(Narrow(own[i]));
  }
  argv.push_back(Narrow(kAfterProcess));
  argv.push_back(std::to_string(::GetCurrentProcessId()));
  auto line = WindowsCommandLine(argv);
  if (!line) return std::unexpected("restart: " + line.error());
  std::wstring commandLine = Widen(*line);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // Nothing is inherited: the new run opens its own ports and files once this one has ended.
  if (!::CreateProcessW(program->c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
    return std::unexpected("restart: CreateProcess: " + ErrorText(::GetLastError()));
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  // The new run makes a private folder of its own.
  RemovePrivateTempFolder();
  std::fflush(nullptr);
  ::ExitProcess(0);
}

void AwaitReplacedProcess() {
  if (const DWORD id = replacedProcess(); id != 0) {
    // No handle: the process has ended already.
    if (HANDLE old = ::OpenProcess(SYNCHRONIZE, FALSE, id); old != nullptr) {
      ::WaitForSingleObject(old, kAwaitLimitMs);
      ::CloseHandle(old);
    }
  }
}

bool ReplacesEarlierRun() { return replacedProcess() != 0; }

}  // namespace sys
