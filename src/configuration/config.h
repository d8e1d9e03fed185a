// The configuration record read from config.json, shared by every task.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace configuration {

// One record for the life of the process. Printer, Port and Online change after start-up and
// are reached only through the accessors below, which take the one configuration lock; every
// other field is read-only once start-up has filled it.
class Config {
 public:
  std::string Version;
  std::string BuildDate;
  std::string Host;
  std::string SecurePort;
  bool OpenBrowser = false;
  std::string Username;
  std::string Password;
  // Programs print with "Authorization: Bearer <ApiToken>" while a login is set; empty: no
  // token is accepted.
  std::string ApiToken;
  std::string HeartBeatURL;
  int32_t HeartBeatInterval = 0;
  std::map<std::string, std::string> HeartBeatParams;
  bool UseSSL = false;
  std::string LogoPath;
  // True: labels go to the log with their text (at most its first 64 KiB); false (a shop that
  // keeps no addresses in its log): only their kind and size.
  bool LogLabels = true;
  std::string ExecPath;
  std::vector<std::map<std::string, std::string>> Queues;
  // The job journal's retention: labels' bytes (for reprint and preview) for so many hours and
  // up to so many MiB together; records for so many days and up to so many records. 0 keeps
  // no bytes; a negative value counts as 0.
  bool Journal = true;  // false: no job journal (nothing recorded, followed or reprintable)
  int32_t JournalContentHours = 72;
  int32_t JournalContentMB = 256;
  int32_t JournalDays = 90;
  int32_t JournalRecords = 100000;

  Config() = default;
  Config(const Config& other);
  Config& operator=(const Config& other);

  std::string Port() const;
  void SetPort(std::string port);
  std::string Printer() const;
  void SetPrinter(std::string printer);
  std::string Online() const;
  void SetOnline(std::string online);

  // Start-up defaults: Port "8080" and Printer "zebra" when empty, Online "1".
  void New();

 private:
  mutable std::mutex mu_;
  std::string port_;
  std::string printer_;
  std::string online_;
};

// Reads config.json text into `out`: keys as in the file format (host, port, secure_port,
// printer, open_browser, username, password, api_token, heart_beat_url, heart_beat_interval,
// heart_beat_params, use_ssl, logo_path, log_labels, queues, journal, journal_content_hours,
// journal_content_mb, journal_days, journal_records), matched regardless of letter case; unknown
// keys ignored; null leaves a field as it was; a value of a wrong type anywhere, a byte-order
// mark or trailing text is an error and leaves `out` unchanged. A top-level null reads as {}.
// The error begins with where the text goes wrong: "line L, column C: " (column in bytes).
// Version, BuildDate, Online and ExecPath are never read from the text.
[[nodiscard]] std::expected<void, std::string> Parse(std::string_view text, Config& out);

}  // namespace configuration
