// The configuration record: locked accessors, start-up defaults and reading config.json.
#include "configuration/config.h"

#include "util/json_read.h"

namespace configuration {

Config::Config(const Config& other) { *this = other; }

Config& Config::operator=(const Config& other) {
  if (this == &other) return *this;
  Version = other.Version;
  BuildDate = other.BuildDate;
  Host = other.Host;
  SecurePort = other.SecurePort;
  OpenBrowser = other.OpenBrowser;
  Username = other.Username;
  Password = other.Password;
  ApiToken = other.ApiToken;
  HeartBeatURL = other.HeartBeatURL;
  HeartBeatInterval = other.HeartBeatInterval;
  HeartBeatParams = other.HeartBeatParams;
  UseSSL = other.UseSSL;
  LogoPath = other.LogoPath;
  LogLabels = other.LogLabels;
  ExecPath = other.ExecPath;
  Queues = other.Queues;
  Journal = other.Journal;
  JournalContentHours = other.JournalContentHours;
  JournalContentMB = other.JournalContentMB;
  JournalDays = other.JournalDays;
  JournalRecords = other.JournalRecords;
  std::string port, printer, online;
  {
    std::lock_guard lock(other.mu_);
    port = other.port_;
    printer = other.printer_;
    online = other.online_;
  }
  std::lock_guard lock(mu_);
  port_ = std::move(port);
  printer_ = std::move(printer);
  online_ = std::move(online);
  return *this;
}

std::string Config::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

void Config::SetPort(std::string port) {
  std::lock_guard lock(mu_);
  port_ = std::move(port);
}

std::string Config::Printer() const {
  std::lock_guard lock(mu_);
  return printer_;
}

void Config::SetPrinter(std::string printer) {
  std::lock_guard lock(mu_);
  printer_ = std::move(printer);
}

std::string Config::Online() const {
  std::lock_guard lock(mu_);
  return online_;
}

void Config::SetOnline(std::string online) {
  std::lock_guard lock(mu_);
  online_ = std::move(online);
}

void Config::New() {
  std::lock_guard lock(mu_);
  if (port_.empty()) port_ = "8080";
  if (printer_.empty()) printer_ = "zebra";
  online_ = "1";
}

[[nodiscard]] std::expected<void, std::string> Parse(std::string_view text, Config& out) {
  Config c(out);
  std::string port = c.Port();
  std::string printer = c.Printer();
  util::json::Fields f("Config");
  f.Text("host", c.Host)
      .Text("port", port)
      .Text("secure_port", c.SecurePort)
      .Text("printer", printer)
      .Bool("open_browser", c.OpenBrowser)
      .Text("username", c.Username)
      .Text("password", c.Password)
      .Text("api_token", c.ApiToken)
      .Text("heart_beat_url", c.HeartBeatURL)
      .Int32("heart_beat_interval", c.HeartBeatInterval)
      .TextMap("heart_beat_params", c.HeartBeatParams)
      .Bool("use_ssl", c.UseSSL)
      .Text("logo_path", c.LogoPath)
      .Bool("log_labels", c.LogLabels)
      .TextMapList("queues", c.Queues)
      .Bool("journal", c.Journal)
      .Int32("journal_content_hours", c.JournalContentHours)
      .Int32("journal_content_mb", c.JournalContentMB)
      .Int32("journal_days", c.JournalDays)
      .Int32("journal_records", c.JournalRecords);
  // Where the text goes wrong, as people fix it by hand (in the editor or in the file).
  if (auto read = util::json::ReadTextAt(text, f); !read) {
    const util::json::TextError& e = read.error();
    return std::unexpected("line " + std::to_string(e.line) + ", column " +
                           std::to_string(e.column) + ": " + e.message);
  }
  c.SetPort(std::move(port));
  c.SetPrinter(std::move(printer));
  out = c;
  return {};
}

}  // namespace configuration
