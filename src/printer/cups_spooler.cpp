// The spooler seam on CUPS: raw jobs go to a queue of the scheduler that CUPS_SERVER (or the
// client configuration) names. libcups is loaded on first use, not at start-up: it drags in a
// long chain of libraries (TLS, Kerberos, D-Bus, ...) whose loading dominated the server's
// start-up time and idle memory.
#include <cups/cups.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "printer/spooler.h"
#include "sys/lazy_library.h"

namespace printer {
namespace {

// How long one exchange with the scheduler may stall before the call fails.
constexpr double kTimeoutSeconds = 60.0;

const Error kInvalidArgument{"invalid argument"};
// The texts the Windows spooler gives for the same misuse, so both builds read alike.
const Error kClosed{"The handle is invalid."};

std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// Every libcups function this file calls, resolved from the library at run time.
#define PRINTSERVER_CUPS_FUNCTIONS(X) \
  X(cupsCancelJob2)                   \
  X(cupsCreateJob)                    \
  X(cupsDoRequest)                    \
  X(cupsEncryption)                   \
  X(cupsFinishDocument)               \
  X(cupsFreeDests)                    \
  X(cupsGetDests2)                    \
  X(cupsGetNamedDest)                 \
  X(cupsGetResponse)                  \
  X(cupsLastError)                    \
  X(cupsLastErrorString)              \
  X(cupsSendRequest)                  \
  X(cupsServer)                       \
  X(cupsSetPasswordCB2)               \
  X(cupsStartDocument)                \
  X(cupsUser)                         \
  X(cupsWriteRequestData)             \
  X(httpAssembleURIf)                 \
  X(httpClose)                        \
  X(httpConnect2)                     \
  X(httpError)                        \
  X(httpFlushWrite)                   \
  X(httpReconnect2)                   \
  X(httpSetTimeout)                   \
  X(httpStatus)                       \
  X(httpWait)                         \
  X(ippAddInteger)                    \
  X(ippAddString)                     \
  X(ippAddStrings)                    \
  X(ippDelete)                        \
  X(ippFindAttribute)                 \
  X(ippFirstAttribute)                \
  X(ippGetBoolean)                    \
  X(ippGetCount)                      \
  X(ippGetInteger)                    \
  X(ippGetName)                       \
  X(ippGetString)                     \
  X(ippGetValueTag)                   \
  X(ippLength)                        \
  X(ippNewRequest)                    \
  X(ippNextAttribute)                 \
  X(ippPort)

// Pointers typed from the library's own prototypes, so every call is checked as a direct one.
struct CupsApi {
#define PRINTSERVER_CUPS_POINTER(name) decltype(&::name) name = nullptr;
  PRINTSERVER_CUPS_FUNCTIONS(PRINTSERVER_CUPS_POINTER)
#undef PRINTSERVER_CUPS_POINTER
};

void bindCups(CupsApi& api, const sys::Resolve& resolve) {
#define PRINTSERVER_CUPS_BIND(name) sys::BindSymbol(api.name, resolve, #name);
  PRINTSERVER_CUPS_FUNCTIONS(PRINTSERVER_CUPS_BIND)
#undef PRINTSERVER_CUPS_BIND
}

// The library, loaded once by whichever thread asks first; a failure is remembered too, so
// every later call reports the same reason without retrying.
const sys::LibraryTable<CupsApi>& cupsLibrary() {
  static sys::LazyLibrary<CupsApi> library("libcups.so.2", "CUPS", bindCups);
  return library.Get();
}

// The resolved functions; only valid once cupsLibrary() has loaded without error, which every
// path into this file checks first (a printer exists only after a successful Open).
const CupsApi& cups() { return cupsLibrary().api; }

[[nodiscard]] std::expected<void, Error> requireCups() {
  const auto& library = cupsLibrary();
  if (!library.error.empty()) return fail(library.error);
  return {};
}

// Walks a response made of attribute groups (one per printer or job, in no promised order,
// parted by nameless separators): `attribute(name, attr)` for each named attribute, then
// `groupEnd()` at each separator and after the last group.
template <typename Attribute, typename GroupEnd>
void walkGroups(ipp_t* response, Attribute attribute, GroupEnd groupEnd) {
  for (ipp_attribute_t* attr = cups().ippFirstAttribute(response); attr != nullptr;
       attr = cups().ippNextAttribute(response)) {
    const char* name = cups().ippGetName(attr);
    if (name == nullptr) {
      groupEnd();
    } else {
      attribute(std::string_view(name), attr);
    }
  }
  groupEnd();
}

// The keywords of a *-state-reasons attribute, "none" left out.
std::vector<std::string> reasonsOf(ipp_attribute_t* attr) {
  std::vector<std::string> reasons;
  for (int i = 0, n = cups().ippGetCount(attr); i < n; ++i) {
    const char* value = cups().ippGetString(attr, i, nullptr);
    if (value != nullptr && std::string_view(value) != "none") reasons.emplace_back(value);
  }
  return reasons;
}

// CUPS's own message for the last failed request of this thread, or `fallback` when the last
// request did not fail at the IPP level (a broken connection, for instance).
std::string lastMessage(std::string_view fallback) {
  const char* message = cups().cupsLastErrorString();
  if (cups().cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE && message != nullptr &&
      *message != '\0')
    return message;
  return std::string(fallback);
}

// While alive, a write to a socket whose peer has gone away returns EPIPE in this thread instead
// of raising SIGPIPE (which would end the process): a scheduler that stops mid-job is an error,
// not a crash.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~NoSigpipe() {
    if (!was_pending_) {
      // Swallow a SIGPIPE raised by our own writes before it is unblocked.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      timespec zero{};
      int saved = errno;
      while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
      }
      errno = saved;
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t old_{};
  bool was_pending_ = false;
};

// A service has nobody to type a password: a scheduler that asks for one gets none.
const char* noPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

struct ConnectionCloser {
  void operator()(http_t* http) const { cups().httpClose(http); }
};
using Connection = std::unique_ptr<http_t, ConnectionCloser>;

// "host:port" or the local socket's path: the scheduler this thread talks to (CUPS reads its
// setting once per thread).
std::string schedulerAddress() {
  std::string server = cups().cupsServer();
  return server.starts_with('/') ? server : server + ":" + std::to_string(cups().ippPort());
}

// A new connection to the scheduler, owned by the caller. Nothing is shared between calls, so a
// scheduler that went away and came back serves the next call normally.
[[nodiscard]] std::expected<Connection, Error> connectScheduler() {
  cups().cupsSetPasswordCB2(noPassword, nullptr);  // per thread in CUPS
  std::string server = cups().cupsServer();
  int port = cups().ippPort();
  std::string where = schedulerAddress();
  // Made unconnected first so that a failed connect leaves its reason in the object.
  Connection http(cups().httpConnect2(server.c_str(), port, nullptr, AF_UNSPEC,
                                      cups().cupsEncryption(), 1, 0, nullptr));
  if (!http)
    return fail("cannot find the print scheduler " + where + ": " + lastMessage("unknown host"));
  if (cups().httpReconnect2(http.get(), 30000, nullptr) != 0) {
    int code = cups().httpError(http.get());
    return fail("cannot connect to the print scheduler at " + where + ": " +
                (code != 0 ? std::strerror(code) : lastMessage("connection failed")));
  }
  cups().httpSetTimeout(http.get(), kTimeoutSeconds, nullptr, nullptr);
  return http;
}

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

class CupsPrinter final : public Printer {
 public:
  CupsPrinter(Connection http, cups_dest_t* dest) : http_(std::move(http)), dest_(dest) {}
  ~CupsPrinter() override { release(); }

  std::expected<void, Error> StartDocument(std::string_view doc_name,
                                           std::string_view datatype) override {
    if (!http_) return std::unexpected(kClosed);
    if (hasNul(doc_name) || hasNul(datatype)) return std::unexpected(kInvalidArgument);
    // Only raw data is spooled: the bytes must reach the device exactly as given.
    if (!equalsIgnoringCase(datatype, "RAW")) return fail("The specified datatype is invalid.");
    if (job_ != 0) return fail("a document is already started on this printer");
    NoSigpipe guard;
    std::string title(doc_name);
    int job = cups().cupsCreateJob(http_.get(), dest_->name, title.c_str(), 0, nullptr);
    if (job == 0) return fail(lastMessage("cannot create the print job"));
    http_status_t status =
        cups().cupsStartDocument(http_.get(), dest_->name, job, title.c_str(), CUPS_FORMAT_RAW, 1);
    if (status != HTTP_STATUS_CONTINUE) {
      std::string message =
          lastMessage(std::string("cannot start the document: ") + connectionProblem(status));
      // A created job without its document would wait in the queue until the scheduler
      // times it out; withdraw it on a fresh connection (this one is mid-request).
      cancel(job);
      return fail(message);
    }
    job_ = job;
    started_ = static_cast<uint32_t>(job);
    return {};
  }

  std::expected<void, Error> StartPage() override {
    if (!http_) return std::unexpected(kClosed);
    return {};  // a raw stream has no pages
  }

  std::expected<uint32_t, Error> Write(const uint8_t* data, size_t size) override {
    if (!http_) return std::unexpected(kClosed);
    if (job_ == 0) return fail("no document is started on this printer");
    // One call carries at most what a 32-bit count can report; the caller sees a short write.
    uint32_t count = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
    NoSigpipe guard;
    http_status_t status =
        cups().cupsWriteRequestData(http_.get(), reinterpret_cast<const char*>(data), count);
    if (status != HTTP_STATUS_CONTINUE) {
      broken_ = true;
      return fail(std::string("cannot send the data to the print scheduler: ") +
                  connectionProblem(status));
    }
    return count;
  }

  std::expected<void, Error> EndPage() override {
    if (!http_) return std::unexpected(kClosed);
    return {};
  }

  std::expected<void, Error> EndDocument() override {
    if (!http_) return std::unexpected(kClosed);
    if (job_ == 0) return fail("no document is started on this printer");
    int job = job_;
    NoSigpipe guard;
    ipp_status_t status = cups().cupsFinishDocument(http_.get(), dest_->name);
    job_ = 0;
    if (broken_) {
      // Part of the data is missing: a half label must not print.
      cancel(job);
      return fail("the document is incomplete: a write to the print scheduler failed");
    }
    if (status > IPP_STATUS_OK_EVENTS_COMPLETE)
      return fail(lastMessage("cannot finish the document"));
    return {};
  }

  uint32_t JobId() const override { return started_; }

  std::expected<void, Error> Close() override {
    if (!http_) return std::unexpected(kClosed);
    if (job_ != 0) cancel(job_);  // a document never ended is withdrawn, not printed in part
    release();
    return {};
  }

 private:
  std::string connectionProblem(http_status_t status) const {
    if (status == HTTP_STATUS_ERROR) {
      int code = cups().httpError(http_.get());
      return code != 0 ? std::strerror(code) : "connection failed";
    }
    return cups().httpStatus(status);
  }

  void cancel(int job) {
    NoSigpipe guard;
    if (auto fresh = connectScheduler()) cups().cupsCancelJob2(fresh->get(), dest_->name, job, 0);
  }

  void release() {
    if (dest_ != nullptr) cups().cupsFreeDests(1, dest_);
    dest_ = nullptr;
    http_.reset();
  }

  Connection http_;
  cups_dest_t* dest_;
  int job_ = 0;
  uint32_t started_ = 0;  // the id of the last job created here, kept after it ends
  bool broken_ = false;   // a write failed: the document is incomplete
};

struct RequestDeleter {
  void operator()(ipp_t* ipp) const { cups().ippDelete(ipp); }
};
using Request = std::unique_ptr<ipp_t, RequestDeleter>;

// How many idle connections to the scheduler are kept for later jobs. The scheduler serves a
// limited number of clients (100 by default) and an idle connection holds one of them, so only a
// few are kept however many threads print; more jobs at once open connections of their own.
constexpr size_t kKeptConnections = 8;

// Connections to the scheduler kept between whole jobs: a job then costs one request instead of
// a connection, a printer look-up and two requests. A connection serves one job at a time.
class ConnectionPool {
 public:
  // A kept connection to `where` (see schedulerAddress) that is still open, or null.
  Connection Take(const std::string& where) {
    for (;;) {
      Connection http;
      {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                               [&](const Kept& kept) { return kept.where == where; });
        if (it == idle_.rend()) return nullptr;
        http = std::move(it->http);
        idle_.erase(std::next(it).base());
      }
      // Anything to read on an idle connection means the scheduler closed it (it restarted, or
      // timed the connection out).
      if (cups().httpWait(http.get(), 0) == 0) return http;
    }
  }

  // Keeps `http`, which leads to `where` and has no request under way, or closes it.
  void Give(Connection http, std::string where) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kKeptConnections) idle_.push_back({std::move(http), std::move(where)});
  }

 private:
  struct Kept {
    Connection http;
    std::string where;
  };
  std::mutex mutex_;
  std::vector<Kept> idle_;
};

// Lives for the process (never destroyed, so no thread still printing at exit finds it gone).
ConnectionPool& keptConnections() {
  static auto* pool = new ConnectionPool;
  return *pool;
}

// How one attempt at a whole job ended.
struct Attempt {
  std::expected<uint32_t, Error> result;
  // The job's document did not reach the scheduler whole: it cannot have become a job, so
  // sending it again cannot print it twice.
  bool notAccepted = false;
};

std::string transportProblem(http_t* http, http_status_t status) {
  if (status == HTTP_STATUS_ERROR) {
    int code = cups().httpError(http);
    return code != 0 ? std::strerror(code) : "connection failed";
  }
  return cups().httpStatus(status);
}

// One Print-Job request carrying the whole document on `http`.
Attempt printJob(http_t* http, const std::string& name, const std::string& title,
                 std::string_view data) {
  char uri[HTTP_MAX_URI];
  cups().httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost",
                          cups().ippPort(), "/printers/%s", name.c_str());
  // The path part of the address, as encoded there.
  std::string resource = uri;
  resource.erase(0, resource.find('/', std::string_view("ipp://").size()));

  Request request(cups().ippNewRequest(IPP_OP_PRINT_JOB));
  cups().ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  cups().ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name",
                      nullptr, cups().cupsUser());
  cups().ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr,
                      title.c_str());
  cups().ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format",
                      nullptr, CUPS_FORMAT_RAW);

  auto failed = [&](const char* step, std::string message, bool notAccepted) {
    return Attempt{std::unexpected(Error{std::move(message), step}), notAccepted};
  };
  http_status_t status = cups().cupsSendRequest(http, request.get(), resource.c_str(),
                                                cups().ippLength(request.get()) + data.size());
  // A name the scheduler cannot hold as a queue ("..", "a/../b") makes an address it refuses
  // outright: no such printer can be opened.
  if (status == HTTP_STATUS_FORBIDDEN || status == HTTP_STATUS_NOT_FOUND) {
    return failed("Open", lastMessage(transportProblem(http, status)), false);
  }
  if (status != HTTP_STATUS_CONTINUE) {
    return failed("StartDocument",
                  lastMessage("cannot start the document: " + transportProblem(http, status)),
                  status == HTTP_STATUS_ERROR);
  }
  if (!data.empty()) {
    status = cups().cupsWriteRequestData(http, data.data(), data.size());
    if (status != HTTP_STATUS_CONTINUE) {
      return failed(
          "Write", "cannot send the data to the print scheduler: " + transportProblem(http, status),
          status == HTTP_STATUS_ERROR);
    }
  }
  // Until the last byte has left, the scheduler holds an incomplete request and makes no job.
  if (cups().httpFlushWrite(http) < 0) {
    return failed(
        "Write",
        "cannot send the data to the print scheduler: " + transportProblem(http, HTTP_STATUS_ERROR),
        true);
  }
  Request response(cups().cupsGetResponse(http, resource.c_str()));
  // Without an answer it is unknown whether the job was made: never sent again.
  if (!response)
    return failed("EndDocument", lastMessage("no answer from the print scheduler"), false);
  ipp_status_t ipp = cups().cupsLastError();
  if (ipp == IPP_STATUS_ERROR_NOT_FOUND)
    return failed("Open", lastMessage("The printer or class does not exist."), false);
  if (ipp > IPP_STATUS_OK_EVENTS_COMPLETE)
    return failed("StartDocument", lastMessage("the print scheduler refused the job"), false);
  ipp_attribute_t* id = cups().ippFindAttribute(response.get(), "job-id", IPP_TAG_INTEGER);
  int job = id != nullptr ? cups().ippGetInteger(id, 0) : 0;
  return Attempt{job > 0 ? static_cast<uint32_t>(job) : 0u};
}

class CupsSpooler final : public Spooler {
 public:
  // One Print-Job with the whole document on a kept connection; no printer look-up
  // first (an unknown printer fails the request itself with the scheduler's message).
  std::expected<uint32_t, Error> SubmitJob(std::string_view name, std::string_view doc_name,
                                           std::string_view datatype,
                                           std::string_view data) override {
    if (hasNul(name)) return std::unexpected(Error{kInvalidArgument.message, "Open"});
    if (auto loaded = requireCups(); !loaded)
      return std::unexpected(Error{loaded.error().message, "Open"});
    if (hasNul(doc_name) || hasNul(datatype))
      return std::unexpected(Error{kInvalidArgument.message, "StartDocument"});
    // Only raw data is spooled: the bytes must reach the device exactly as given.
    if (!equalsIgnoringCase(datatype, "RAW"))
      return std::unexpected(Error{"The specified datatype is invalid.", "StartDocument"});
    NoSigpipe guard;
    // The password hook is per thread in CUPS, and a kept connection may come from another one.
    cups().cupsSetPasswordCB2(noPassword, nullptr);
    std::string printer(name);
    std::string title(doc_name);
    std::string where = schedulerAddress();
    for (int attempt = 0;; ++attempt) {
      Connection http = keptConnections().Take(where);
      bool reused = static_cast<bool>(http);
      if (!reused) {
        auto fresh = connectScheduler();
        if (!fresh) return std::unexpected(Error{std::move(fresh.error().message), "Open"});
        http = std::move(*fresh);
      }
      Attempt sent = printJob(http.get(), printer, title, data);
      // Only a complete answer ("done", "no such printer") leaves the connection in a known
      // state; after anything else it is closed.
      if (sent.result || sent.result.error().step == "Open") {
        keptConnections().Give(std::move(http), where);
        return sent.result;
      }
      // Once more on a new connection, only when a kept one had died unnoticed and the document
      // certainly did not become a job.
      if (!(reused && sent.notAccepted && attempt == 0)) return sent.result;
    }
  }

  std::expected<std::unique_ptr<Printer>, Error> Open(std::string_view name) override {
    if (hasNul(name)) return std::unexpected(kInvalidArgument);
    if (auto loaded = requireCups(); !loaded) return std::unexpected(loaded.error());
    NoSigpipe guard;
    auto http = connectScheduler();
    if (!http) return std::unexpected(http.error());
    cups_dest_t* dest = cups().cupsGetNamedDest(http->get(), std::string(name).c_str(), nullptr);
    if (dest == nullptr) return fail(lastMessage("The printer or class does not exist."));
    return std::make_unique<CupsPrinter>(std::move(*http), dest);
  }

  std::expected<std::vector<std::string>, Error> ReadNames() override {
    if (auto loaded = requireCups(); !loaded) return std::unexpected(loaded.error());
    NoSigpipe guard;
    auto http = connectScheduler();
    if (!http) return std::unexpected(http.error());
    return readNames(http->get());
  }

  // One CUPS-Get-Printers request for every queue's state, joined to the names in the order
  // ReadNames gives them. A queue the scheduler lists but does not describe (a class, a remote
  // destination) keeps the unknown state.
  std::expected<std::vector<PrinterStatus>, Error> ReadStatus() override {
    if (auto loaded = requireCups(); !loaded) return std::unexpected(loaded.error());
    NoSigpipe guard;
    auto http = connectScheduler();
    if (!http) return std::unexpected(http.error());
    auto names = readNames(http->get());
    if (!names) return std::unexpected(names.error());
    std::vector<PrinterStatus> list;
    list.reserve(names->size());
    for (auto& name : *names) {
      list.emplace_back();
      list.back().name = std::move(name);
    }
    if (list.empty()) return list;

    static const char* const kWanted[] = {"printer-name",
                                          "printer-state",
                                          "printer-state-reasons",
                                          "printer-state-message",
                                          "queued-job-count",
                                          "printer-is-accepting-jobs",
                                          "device-uri"};
    ipp_t* request = cups().ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    cups().ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                         static_cast<int>(std::size(kWanted)), nullptr, kWanted);
    // cupsDoRequest frees the request in every case.
    ipp_t* response = cups().cupsDoRequest(http->get(), request, "/");
    ipp_status_t status = cups().cupsLastError();
    if (response == nullptr ||
        (status > IPP_STATUS_OK_EVENTS_COMPLETE && status != IPP_STATUS_ERROR_NOT_FOUND)) {
      if (response != nullptr) cups().ippDelete(response);
      return fail(lastMessage("cannot read the printers' state"));
    }
    // A group is collected up to its separator and filed under the printer-name it carried.
    PrinterStatus current;
    walkGroups(
        response,
        [&current](std::string_view name, ipp_attribute_t* attr) {
          if (name == "printer-name") {
            if (const char* value = cups().ippGetString(attr, 0, nullptr)) current.name = value;
          } else if (name == "printer-state") {
            switch (cups().ippGetInteger(attr, 0)) {
              case IPP_PSTATE_IDLE:
                current.state = PrinterStatus::State::Idle;
                break;
              case IPP_PSTATE_PROCESSING:
                current.state = PrinterStatus::State::Printing;
                break;
              case IPP_PSTATE_STOPPED:
                current.state = PrinterStatus::State::Stopped;
                break;
              default:
                current.state = PrinterStatus::State::Unknown;
                break;
            }
          } else if (name == "printer-state-reasons") {
            current.reasons = reasonsOf(attr);
          } else if (name == "printer-state-message") {
            if (const char* value = cups().ippGetString(attr, 0, nullptr)) current.message = value;
          } else if (name == "queued-job-count") {
            current.jobs = cups().ippGetInteger(attr, 0);
          } else if (name == "printer-is-accepting-jobs") {
            current.accepting = cups().ippGetBoolean(attr, 0) != 0;
          } else if (name == "device-uri") {
            if (const char* value = cups().ippGetString(attr, 0, nullptr)) current.device = value;
          }
        },
        [&current, &list] {
          for (auto& entry : list) {
            if (!current.name.empty() && entry.name == current.name) {
              entry = std::move(current);
              break;
            }
          }
          current = PrinterStatus{};
        });
    cups().ippDelete(response);
    return list;
  }

  // One Get-Jobs request lists the scheduler's unfinished jobs; only a job that is not among
  // them (it ended) is asked about on its own (Get-Job-Attributes). So following many pending
  // jobs costs one request per look, plus one per job that ended.
  std::expected<std::vector<JobStatus>, Error> ReadJobs(const std::vector<JobRef>& jobs) override {
    if (auto loaded = requireCups(); !loaded) return std::unexpected(loaded.error());
    std::vector<JobStatus> out;
    if (jobs.empty()) return out;
    NoSigpipe guard;
    auto http = connectScheduler();
    if (!http) return std::unexpected(http.error());
    auto unfinished = readJobStates(http->get(), 0);
    if (!unfinished) return std::unexpected(unfinished.error());
    for (const JobRef& job : jobs) {
      JobStatus status;
      status.job = job;
      const JobStatus* known = nullptr;
      for (const JobStatus& s : *unfinished) {
        if (s.job.id == job.id) known = &s;
      }
      std::vector<JobStatus> ended;
      if (known == nullptr) {
        auto one = readJobStates(http->get(), job.id);
        if (!one) return std::unexpected(one.error());
        ended = std::move(*one);
        if (!ended.empty()) known = &ended.front();
      }
      if (known != nullptr) {
        status.state = known->state;
        status.reasons = known->reasons;
        status.message = known->message;
      } else {
        // The scheduler no longer knows the job (its history was purged): it ended, and
        // whether it printed is lost; it counts as completed, as the Windows spooler's jobs do
        // once they leave the queue.
        status.state = JobStatus::State::Completed;
        status.reasons.emplace_back("job-unknown");
      }
      out.push_back(std::move(status));
    }
    return out;
  }

  std::expected<void, Error> CancelJob(const JobRef& job) override {
    if (auto loaded = requireCups(); !loaded) return std::unexpected(loaded.error());
    if (hasNul(job.printer)) return std::unexpected(kInvalidArgument);
    NoSigpipe guard;
    auto http = connectScheduler();
    if (!http) return std::unexpected(http.error());
    const ipp_status_t status =
        cups().cupsCancelJob2(http->get(), job.printer.c_str(), static_cast<int>(job.id), 0);
    // A job that already ended cannot be canceled: nothing of it is left to stop.
    if (status > IPP_STATUS_OK_EVENTS_COMPLETE && status != IPP_STATUS_ERROR_NOT_POSSIBLE &&
        status != IPP_STATUS_ERROR_NOT_FOUND) {
      return fail(lastMessage("cannot cancel the job"));
    }
    return {};
  }

 private:
  static JobStatus::State stateOf(int ippState) {
    switch (ippState) {
      case IPP_JSTATE_PROCESSING:
        return JobStatus::State::Printing;
      case IPP_JSTATE_STOPPED:
        return JobStatus::State::Stopped;
      case IPP_JSTATE_CANCELED:
        return JobStatus::State::Canceled;
      case IPP_JSTATE_ABORTED:
        return JobStatus::State::Aborted;
      case IPP_JSTATE_COMPLETED:
        return JobStatus::State::Completed;
      default:
        return JobStatus::State::Waiting;
    }
  }

  // `id` 0: every unfinished job of the scheduler (Get-Jobs); else that one job, of any state
  // (Get-Job-Attributes; none when the scheduler does not know it).
  [[nodiscard]] static std::expected<std::vector<JobStatus>, Error> readJobStates(http_t* http,
                                                                                  uint32_t id) {
    static const char* const kWanted[] = {"job-id", "job-state", "job-state-reasons",
                                          "job-printer-state-message"};
    ipp_t* request = cups().ippNewRequest(id == 0 ? IPP_OP_GET_JOBS : IPP_OP_GET_JOB_ATTRIBUTES);
    cups().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                        "ipp://localhost/");
    if (id != 0) {
      cups().ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id",
                           static_cast<int>(id));
    } else {
      cups().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr,
                          "not-completed");
    }
    cups().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                        cups().cupsUser());
    cups().ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                         static_cast<int>(std::size(kWanted)), nullptr, kWanted);
    ipp_t* response = cups().cupsDoRequest(http, request, id == 0 ? "/" : "/jobs/");
    const ipp_status_t status = cups().cupsLastError();
    std::vector<JobStatus> out;
    if (id != 0 && status == IPP_STATUS_ERROR_NOT_FOUND) {
      if (response != nullptr) cups().ippDelete(response);
      return out;
    }
    if (response == nullptr || status > IPP_STATUS_OK_EVENTS_COMPLETE) {
      if (response != nullptr) cups().ippDelete(response);
      return fail(lastMessage("cannot read the jobs' state"));
    }
    // One group per job.
    JobStatus current;
    walkGroups(
        response,
        [&current](std::string_view name, ipp_attribute_t* attr) {
          if (name == "job-id") {
            current.job.id = static_cast<uint32_t>(cups().ippGetInteger(attr, 0));
          } else if (name == "job-state") {
            current.state = stateOf(cups().ippGetInteger(attr, 0));
          } else if (name == "job-state-reasons") {
            current.reasons = reasonsOf(attr);
          } else if (name == "job-printer-state-message") {
            if (const char* value = cups().ippGetString(attr, 0, nullptr)) current.message = value;
          }
        },
        [&current, &out] {
          if (current.job.id != 0) out.push_back(std::move(current));
          current = JobStatus{};
        });
    cups().ippDelete(response);
    return out;
  }

  [[nodiscard]] static std::expected<std::vector<std::string>, Error> readNames(http_t* http) {
    cups_dest_t* dests = nullptr;
    int count = cups().cupsGetDests2(http, &dests);
    // No printers at all is not a failure; CUPS reports it as "not found".
    ipp_status_t status = cups().cupsLastError();
    if (count == 0 && status > IPP_STATUS_OK_EVENTS_COMPLETE &&
        status != IPP_STATUS_ERROR_NOT_FOUND) {
      cups().cupsFreeDests(count, dests);
      return fail(lastMessage("cannot list the printers"));
    }
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      if (dests[i].instance == nullptr) names.emplace_back(dests[i].name);
    }
    cups().cupsFreeDests(count, dests);
    return names;
  }
};

}  // namespace

Spooler& SystemSpooler() {
  static CupsSpooler spooler;
  return spooler;
}

}  // namespace printer
