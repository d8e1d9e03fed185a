// A stand-in for Ghostscript's Windows console program (and for the browser) in the Wine test:
// writes the arguments it received (one per line, UTF-8) to args.txt beside itself, copies the
// file its last argument names (when there is one) to document.bin there, writes its TEMP and
// TMP and whether a file could be made in TEMP to temp.txt there, prints a line on standard
// output and one on standard error, and ends with status 3.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring folder(self, n);
  folder.resize(folder.find_last_of(L'\\') + 1);
  FILE* out = _wfopen((folder + L"args.txt").c_str(), L"wb");
  if (out == nullptr) return 9;
  for (int i = 0; i < argc; ++i) std::fprintf(out, "%s\n", utf8(argv[i]).c_str());
  std::fclose(out);
  if (argc > 1) ::CopyFileW(argv[argc - 1], (folder + L"document.bin").c_str(), FALSE);
  FILE* temp = _wfopen((folder + L"temp.txt").c_str(), L"wb");
  if (temp != nullptr) {
    const wchar_t* temp_dir = _wgetenv(L"TEMP");
    const wchar_t* tmp_dir = _wgetenv(L"TMP");
    std::fprintf(temp, "%s\n%s\n", temp_dir != nullptr ? utf8(temp_dir).c_str() : "",
                 tmp_dir != nullptr ? utf8(tmp_dir).c_str() : "");
    // A file of its own in its temporary folder, as Ghostscript makes them; left there for the
    // server to remove with the folder.
    FILE* probe = temp_dir != nullptr
                      ? _wfopen((std::wstring(temp_dir) + L"\\probe.tmp").c_str(), L"wb")
                      : nullptr;
    std::fputs(probe != nullptr ? "made\n" : "not made\n", temp);
    if (probe != nullptr) std::fclose(probe);
    std::fclose(temp);
  }
  std::fputs("fake gs: to standard output\n", stdout);
  std::fflush(stdout);
  std::fputs("fake gs: to standard error\n", stderr);
  return 3;
}
