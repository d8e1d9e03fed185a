// Running programs on Windows: CreateProcessW with a command line quoted by the C runtime's
// rules (never through cmd.exe), only the standard handles inherited, no console window, a job
// object so no child outlives the server (and holds it to its memory limit), its own temporary
// folder in its environment block, a watchdog thread for the time limit.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string_view>
#include <thread>

#include "sys/command_line.h"
#include "sys/process.h"
#include "sys/wide_windows.h"

namespace sys {
namespace {

// Closes its handle when the run ends, whichever way it ends.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr) ::CloseHandle(h);
    h = nullptr;
  }
};

std::string lastErrorText() { return ErrorText(::GetLastError()); }

bool isFile(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool isAbsolute(std::wstring_view dir) {
  return (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
         dir.starts_with(L"\\\\");
}

// The program's full path. A name without a folder is looked up in the absolute entries of
// PATH only, never in the working folder or the server's own folder (where CreateProcess and
// SearchPath would look first).
[[nodiscard]] std::expected<std::wstring, std::string> lookPath(const std::string& program) {
  std::wstring name = Widen(program);
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    if (isFile(name)) return name;
    return std::unexpected("exec: \"" + program + "\": file does not exist");
  }
  bool has_extension = name.find(L'.') != std::wstring::npos;
  const wchar_t* path = ::_wgetenv(L"PATH");
  std::wstring_view dirs = path != nullptr ? path : L"";
  while (!dirs.empty()) {
    size_t semicolon = dirs.find(L';');
    std::wstring dir(dirs.substr(0, semicolon));
    dirs = semicolon == std::wstring_view::npos ? std::wstring_view() : dirs.substr(semicolon + 1);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
      dir = dir.substr(1, dir.size() - 2);
    if (!isAbsolute(dir)) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    std::wstring candidate = dir + name;
    if (has_extension && isFile(candidate)) return candidate;
    if (!has_extension && isFile(candidate + L".exe")) return candidate + L".exe";
  }
  return std::unexpected("exec: \"" + program + "\": executable file not found in %PATH%");
}

// The job every child that ends with the server belongs to: closing its last handle (which the
// system does when the server process ends, however it ends) kills them.
HANDLE serverJob() {
  static HANDLE job = [] {
    HANDLE h = ::CreateJobObjectW(nullptr, nullptr);
    if (h == nullptr) return h;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return h;
  }();
  return job;
}

// The job of one child with a memory limit, in place of the shared one: the limit is the
// child's alone, and closing the job (when the run ends, or the system closes it with the
// server) kills whatever is left in it.
[[nodiscard]] std::expected<void, std::string> makeMemoryJob(Handle& job, std::size_t max_memory) {
  job.h = ::CreateJobObjectW(nullptr, nullptr);
  if (job.h == nullptr) return std::unexpected("job object: " + lastErrorText());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_PROCESS_MEMORY;
  limits.ProcessMemoryLimit = max_memory;
  if (!::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return std::unexpected("job object: " + lastErrorText());
  }
  return {};
}

bool isTempVariable(std::wstring_view name) {
  for (const wchar_t* temp : {L"TEMP", L"TMP", L"TMPDIR"}) {
    if (name.size() == std::wcslen(temp) && ::_wcsnicmp(name.data(), temp, name.size()) == 0) {
      return true;
    }
  }
  return false;
}

// The program's environment block: the server's, with TEMP, TMP and TMPDIR naming `folder`
// (and nothing of what they named before), sorted by name as CreateProcess documents.
std::wstring environmentBlock(const std::filesystem::path& folder) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW(); block != nullptr) {
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
      std::wstring_view entry(p);
      // Names of the per-drive folders ("=C:=C:\\x") start with "=".
      std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
      if (!isTempVariable(name)) entries.emplace_back(entry);
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const wchar_t* name : {L"TEMP", L"TMP", L"TMPDIR"}) {
    entries.push_back(std::wstring(name) + L"=" + folder.wstring());
  }
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::_wcsicmp(a.c_str(), b.c_str()) < 0;
  });
  std::wstring text;
  for (const auto& entry : entries) {
    text += entry;
    text.push_back(L'\0');
  }
  text.push_back(L'\0');
  return text;
}

// The inheritable ends handed to children exist only while a child is being created, so one
// child never receives another's (when the system ignores the handle list).
std::mutex spawn_lock;

// A pipe whose reading end stays with the server and whose writing end the child inherits.
[[nodiscard]] std::expected<void, std::string> makePipe(Handle& read_end, Handle& write_end) {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return std::unexpected("pipe: " + lastErrorText());
  read_end.h = r;
  write_end.h = w;
  if (!::SetHandleInformation(w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return std::unexpected("pipe: " + lastErrorText());
  }
  return {};
}

}  // namespace

std::expected<ProgramResult, std::string> RunProgram(const ProgramRun& run,
                                                     const DataSink& on_data) {
  if (run.argv.empty()) return std::unexpected(std::string("exec: no command"));
  if (!run.input_file.empty()) {
    // Windows programs have no numbered descriptors beyond the standard three to hand a file on.
    return std::unexpected(std::string("exec: an input descriptor is not available on Windows"));
  }
  auto program = lookPath(run.argv[0]);
  if (!program) return std::unexpected(program.error());
  auto line = WindowsCommandLine(run.argv);
  if (!line) return std::unexpected(line.error());
  std::wstring command_line = Widen(*line);
  const std::string shown = Narrow(*program);

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null_in(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                               nullptr));
  if (null_in.h == nullptr) return std::unexpected("open NUL: " + lastErrorText());
  Handle out_read, out_write, err_read, err_write;

  Handle memory_job;
  if (run.max_memory > 0) {
    if (auto made = makeMemoryJob(memory_job, run.max_memory); !made) {
      return std::unexpected(made.error());
    }
  }
  std::wstring environment;
  if (!run.temp_folder.empty()) environment = environmentBlock(run.temp_folder);

  ProgramResult result;
  PROCESS_INFORMATION info{};
  {
    std::lock_guard lock(spawn_lock);
    if (!run.discard_output) {
      if (auto p = makePipe(out_read, out_write); !p) return std::unexpected(p.error());
      if (!run.merge_output) {
        if (auto p = makePipe(err_read, err_write); !p) return std::unexpected(p.error());
      }
    }
    HANDLE child_out = run.discard_output ? null_in.h : out_write.h;
    HANDLE child_err =
        run.discard_output ? null_in.h : (run.merge_output ? out_write.h : err_write.h);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_in.h;
    startup.StartupInfo.hStdOutput = child_out;
    startup.StartupInfo.hStdError = child_err;

    // Only the standard handles are inherited, whatever else is inheritable at this moment.
    HANDLE inherit[3];
    DWORD n_inherit = 0;
    for (HANDLE h : {null_in.h, child_out, child_err}) {
      if (std::find(inherit, inherit + n_inherit, h) == inherit + n_inherit)
        inherit[n_inherit++] = h;
    }
    SIZE_T attr_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<char> attr_buffer(attr_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buffer.data());
    bool have_list =
        attr_size > 0 && ::InitializeProcThreadAttributeList(attributes, 1, 0, &attr_size) &&
        ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                    n_inherit * sizeof(HANDLE), nullptr, nullptr);
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    if (have_list) {
      startup.lpAttributeList = attributes;
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    } else {
      startup.StartupInfo.cb = sizeof(STARTUPINFOW);
    }
    // A child that joins a job does so before it runs a single instruction.
    if (run.end_with_server || memory_job.h != nullptr) flags |= CREATE_SUSPENDED;

    BOOL created = ::CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                    flags, environment.empty() ? nullptr : environment.data(),
                                    nullptr, &startup.StartupInfo, &info);
    DWORD error = ::GetLastError();
    if (have_list) ::DeleteProcThreadAttributeList(attributes);
    // The child holds its own copies now; the server's must go, or reading never ends.
    out_write.reset();
    err_write.reset();
    if (!created) return std::unexpected("fork/exec " + shown + ": " + ErrorText(error));
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  if (memory_job.h != nullptr) {
    // Unbounded is not an option: a child that cannot be held to its limit does not run.
    if (!::AssignProcessToJobObject(memory_job.h, process.h)) {
      std::string error = "job object: " + lastErrorText();
      ::TerminateProcess(process.h, 1);
      ::WaitForSingleObject(process.h, INFINITE);
      return std::unexpected(error);
    }
    ::ResumeThread(thread.h);
  } else if (run.end_with_server) {
    if (HANDLE job = serverJob(); job != nullptr) ::AssignProcessToJobObject(job, process.h);
    ::ResumeThread(thread.h);
  }

  // The watchdog ends the program when the time limit passes; the program ending ends it.
  std::thread watchdog([&] {
    DWORD wait = run.time_limit.count() > 0
                     ? static_cast<DWORD>(std::min<long long>(run.time_limit.count(), 0x7fffffff))
                     : INFINITE;
    if (::WaitForSingleObject(process.h, wait) == WAIT_TIMEOUT) {
      result.timed_out = true;
      ::TerminateProcess(process.h, 1);
    }
  });

  auto capture = [&run](std::string& into, const char* data, size_t n) {
    size_t room = run.max_captured > into.size() ? run.max_captured - into.size() : 0;
    into.append(data, std::min(room, n));
  };
  // Standard error, when apart, is captured on a thread of its own so neither pipe fills up.
  std::string err_text;
  std::thread err_reader;
  if (err_read.h != nullptr) {
    err_reader = std::thread([&] {
      std::vector<char> buffer(16 << 10);
      DWORD got = 0;
      while (
          ::ReadFile(err_read.h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
          got > 0) {
        capture(err_text, buffer.data(), got);
      }
    });
  }
  if (out_read.h != nullptr) {
    std::vector<char> buffer(64 << 10);
    DWORD got = 0;
    while (
        ::ReadFile(out_read.h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
        got > 0) {
      if (run.merge_output) {
        capture(result.output, buffer.data(), got);
      } else if (!result.stopped && on_data &&
                 !on_data(std::string_view(buffer.data(), static_cast<size_t>(got)))) {
        result.stopped = true;
        ::TerminateProcess(process.h, 1);
      }
    }
  }
  if (err_reader.joinable()) err_reader.join();
  watchdog.join();
  if (!run.merge_output) result.output = std::move(err_text);
  DWORD status = 0;
  if (!::GetExitCodeProcess(process.h, &status)) status = 1;
  result.exit_status = static_cast<int>(status);
  return result;
}

}  // namespace sys
