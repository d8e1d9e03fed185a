// Exclusive creation of a new file with the Windows API; the temporary folder is the user's own.
#include <windows.h>

#include "wxprint/temp_file.h"

namespace wxprint {
namespace {

// Call it straight after the failing call: another API call in between may replace the thread's
// last error.
std::error_code lastError() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

}  // namespace

std::filesystem::path tempFolder() {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) {
    wchar_t buffer[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
    // On success n is the length without the terminator; 0 means failure and a larger n that the
    // buffer was too small, so both fall back to the current folder.
    folder = n > 0 && n <= MAX_PATH ? std::filesystem::path(std::wstring(buffer, n)) : ".";
  }
  return folder;
}

std::expected<void, FileFailure> writeNewFile(const std::filesystem::path& path,
                                              std::string_view data) {
  // CREATE_NEW never opens an existing file; no sharing while the document is written.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    // Given as the generic code, so that a taken name equals errc::file_exists directly, as on
    // POSIX.
    std::error_code error = code == ERROR_FILE_EXISTS
                                ? std::make_error_code(std::errc::file_exists)
                                : std::error_code(static_cast<int>(code), std::system_category());
    return std::unexpected(FileFailure{"open", error});
  }
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // WriteFile counts in 32 bits, so larger data goes in pieces: 2.5 GiB as 1, 1 and 0.5 GiB.
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(file, p, chunk, &written, nullptr)) {
      // The error is read before CloseHandle can change it.
      FileFailure failure{"write", lastError()};
      ::CloseHandle(file);
      return std::unexpected(failure);
    }
    // A success that wrote nothing would repeat this loop forever; it leaves no last error to
    // report, so a fixed code stands in.
    if (written == 0) {
      ::CloseHandle(file);
      return std::unexpected(FileFailure{"write", {ERROR_WRITE_FAULT, std::system_category()}});
    }
    p += written;
    left -= written;
  }
  if (!::CloseHandle(file)) return std::unexpected(FileFailure{"close", lastError()});
  return {};
}

}  // namespace wxprint
