// Test printer sink: takes raw print jobs on a loopback port and stores each job as a numbered
// file.
//
//   print_sink --dir DIR [--port PORT] [--port-file FILE] [--status-file FILE]
//       Listens on 127.0.0.1:PORT (0 or absent: any free port, written to FILE once listening).
//       Every connection that carries at least one byte becomes DIR/job-000001.bin, job-000002.bin,
//       ... numbered in the order the connections end. A job is written under a temporary name
//       and renamed when its connection closes, so readers never see half a job.
//       Like a ZPL printer, the sink answers each host status query (~HS) at once with the three
//       status strings. Their flags come from the status file, read at every query: words
//       separated by blanks or lines, any of paper_out, paused, head_open, ribbon_out,
//       buffer_full, and formats=N (formats in the buffer), remaining=N (labels remaining);
//       no file or an empty one is a ready printer. A connection that carries nothing but
//       status queries (and blanks) is a query, not a job, and leaves no file.
//   print_sink --free-port
//       Prints a TCP port on 127.0.0.1 that was free a moment ago.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "print_sink: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

int listenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    fail("bind 127.0.0.1:" + std::to_string(port));
  if (listen(fd, 64) != 0) fail("listen");
  return fd;
}

int boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
  return ntohs(addr.sin_port);
}

// The three ~HS strings for the flags in `status_file`.
std::string hostStatusReply(const std::string& status_file) {
  bool paper_out = false, paused = false, head_open = false, ribbon_out = false;
  bool buffer_full = false;
  long formats = 0, remaining = 0;
  if (!status_file.empty()) {
    std::ifstream in(status_file);
    for (std::string word; in >> word;) {
      if (word == "paper_out") paper_out = true;
      if (word == "paused") paused = true;
      if (word == "head_open") head_open = true;
      if (word == "ribbon_out") ribbon_out = true;
      if (word == "buffer_full") buffer_full = true;
      if (word.starts_with("formats=")) formats = std::atol(word.c_str() + 8);
      if (word.starts_with("remaining=")) remaining = std::atol(word.c_str() + 10);
    }
  }
  char reply[160];
  std::snprintf(reply, sizeof reply,
                "\x02"
                "030,%d,%d,1218,%03ld,%d,0,0,000,0,0,0"
                "\x03\r\n"
                "\x02"
                "001,0,%d,%d,1,2,6,0,%08ld,1,000"
                "\x03\r\n"
                "\x02"
                "1234,0"
                "\x03\r\n",
                paper_out, paused, formats, buffer_full, head_open, ribbon_out, remaining);
  return reply;
}

// Finds "~HS" in a stream that arrives in pieces, and whether anything else (but blanks) came.
class QueryScanner {
 public:
  // Feeds the next bytes; returns how many complete ~HS they finished.
  int feed(const char* data, size_t size) {
    int queries = 0;
    for (size_t i = 0; i < size; ++i) {
      char c = data[i];
      static constexpr char kQuery[] = "~HS";
      if (c == kQuery[matched_]) {
        if (++matched_ == 3) {
          matched_ = 0;
          ++queries;
        }
        continue;
      }
      if (matched_ > 0) other_ = true;  // a started "~H" that did not finish
      matched_ = 0;
      if (c == '~') {
        matched_ = 1;
      } else if (c != ' ' && c != '\r' && c != '\n' && c != '\t') {
        other_ = true;
      }
    }
    return queries;
  }
  // True when everything fed was status queries and blanks.
  bool onlyQueries() const { return !other_ && matched_ == 0; }

 private:
  int matched_ = 0;
  bool other_ = false;
};

class Store {
 public:
  Store(fs::path dir, std::string status_file)
      : dir_(std::move(dir)), status_file_(std::move(status_file)) {
    // Continue the numbering of a folder that already holds jobs (a restarted sink).
    static const std::regex name(R"(job-(\d{6,})\.bin)");
    for (const auto& entry : fs::directory_iterator(dir_)) {
      std::smatch m;
      std::string file = entry.path().filename().string();
      if (std::regex_match(file, m, name)) last_ = std::max(last_, std::stol(m[1]));
    }
  }

  // Reads the connection to its end and files what arrived as the next job.
  void take(int fd) {
    unsigned long id;
    {
      std::lock_guard lock(mu_);
      id = ++connections_;
    }
    fs::path partial = dir_ / (".partial-" + std::to_string(getpid()) + "-" + std::to_string(id));
    std::FILE* out = std::fopen(partial.c_str(), "wb");
    if (out == nullptr) {
      std::perror("print_sink: open");
      close(fd);
      return;
    }
    size_t total = 0;
    char buf[65536];
    QueryScanner scanner;
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // end of the job, or the sender gave up: keep what arrived
      for (int q = scanner.feed(buf, static_cast<size_t>(n)); q > 0; --q) {
        std::string reply = hostStatusReply(status_file_);
        (void)send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      if (std::fwrite(buf, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
        std::perror("print_sink: write");
        break;
      }
      total += static_cast<size_t>(n);
    }
    bool ok = std::fclose(out) == 0;
    std::error_code ec;
    // A connection without data is a probe, one with only status queries a query: no job.
    if (!ok || total == 0 || scanner.onlyQueries()) {
      fs::remove(partial, ec);
      close(fd);
      return;
    }
    {
      std::lock_guard lock(mu_);
      char final_name[32];
      std::snprintf(final_name, sizeof final_name, "job-%06ld.bin", ++last_);
      fs::rename(partial, dir_ / final_name, ec);
    }
    // Closed only now: a sender that sees the close may rely on the job file being there.
    close(fd);
    if (ec) std::fprintf(stderr, "print_sink: rename: %s\n", ec.message().c_str());
  }

 private:
  fs::path dir_;
  std::string status_file_;
  std::mutex mu_;
  long last_ = 0;
  unsigned long connections_ = 0;
};

int usage() {
  std::fprintf(stderr,
               "usage: print_sink --dir DIR [--port PORT] [--port-file FILE] [--status-file FILE]\n"
               "       print_sink --free-port\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, port_file, status_file;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--free-port") {
      int fd = listenOn(0);
      std::printf("%d\n", boundPort(fd));
      close(fd);
      return 0;
    }
    if (i + 1 >= argc) return usage();
    if (arg == "--dir") {
      dir = argv[++i];
    } else if (arg == "--port") {
      port = std::atoi(argv[++i]);
    } else if (arg == "--port-file") {
      port_file = argv[++i];
    } else if (arg == "--status-file") {
      status_file = argv[++i];
    } else {
      return usage();
    }
  }
  if (dir.empty()) return usage();
  signal(SIGPIPE, SIG_IGN);

  fs::create_directories(dir);
  Store store(dir, status_file);
  int fd = listenOn(port);
  if (!port_file.empty()) {
    // Written under a temporary name so a reader never sees an empty or partial number.
    std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << boundPort(fd) << "\n";
    if (std::rename(tmp.c_str(), port_file.c_str()) != 0) fail("rename " + port_file);
  }
  for (;;) {
    int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno != EINTR && errno != ECONNABORTED) usleep(100000);
        continue;
      }
      fail("accept");
    }
    std::thread([&store, conn] { store.take(conn); }).detach();
  }
}
