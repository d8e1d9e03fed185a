// The secure listener's TLS side loaded on first use from printserver-tls.so beside the
// executable: libssl and its dependencies stay unmapped unless the server serves HTTPS.
#include <filesystem>
#include <map>
#include <mutex>

#include "http/tls.h"
#include "sys/dynlib.h"

namespace http {
namespace {

using OpenTlsEntry = void (*)(const std::string*, const std::string*,
                              std::expected<TlsSessions, std::string>*);

struct TlsModule {
  OpenTlsEntry open = nullptr;
  std::string error;  // empty when loaded
};

// The module at `file`, loaded by the first call that names it; the outcome (the entry point
// or why not) is kept for the life of the process, as the library stays mapped.
const TlsModule& tlsModule(const std::string& file) {
  static std::mutex mutex;
  static std::map<std::string, TlsModule> modules;
  std::lock_guard lock(mutex);
  auto [it, added] = modules.try_emplace(file);
  TlsModule& module = it->second;
  if (added) {
    module.error = sys::LoadLibrarySymbols(file.c_str(), "TLS", [&](const sys::Resolve& resolve) {
      module.open = reinterpret_cast<OpenTlsEntry>(resolve("printserver_open_tls"));
    });
    if (!module.error.empty()) module.open = nullptr;
  }
  return module;
}

}  // namespace

TlsOpener ServerTls(const std::string& folder) {
  // A path with a folder in it: the loader's search path is never consulted.
  std::string file =
      (std::filesystem::path(folder.empty() ? "." : folder) / "printserver-tls.so").string();
  return [file = std::move(file)](
             const std::string& certFile,
             const std::string& keyFile) -> std::expected<TlsSessions, std::string> {
    const TlsModule& module = tlsModule(file);
    if (!module.error.empty()) return std::unexpected(module.error);
    std::expected<TlsSessions, std::string> out = std::unexpected(std::string());
    module.open(&certFile, &keyFile, &out);
    return out;
  };
}

}  // namespace http
