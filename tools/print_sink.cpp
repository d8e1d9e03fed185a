// Test printer sink: takes raw print jobs on a loopback port and stores each job as a numbered
// file.
//
//   print_sink --dir DIR [--port PORT] [--port-file FILE]
//       Listens on 127.0.0.1:PORT (0 or absent: any free port, written to FILE once listening).
//       Every connection that carries at least one byte becomes DIR/job-000001.bin, job-000002.bin,
//       ... numbered in the order the connections end. A job is written under a temporary name
//       and renamed when its connection closes, so readers never see half a job.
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

class Store {
 public:
  explicit Store(fs::path dir) : dir_(std::move(dir)) {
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
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // end of the job, or the sender gave up: keep what arrived
      if (std::fwrite(buf, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
        std::perror("print_sink: write");
        break;
      }
      total += static_cast<size_t>(n);
    }
    bool ok = std::fclose(out) == 0;
    std::error_code ec;
    if (!ok || total == 0) {  // a connection without data is a probe, not a job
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
  std::mutex mu_;
  long last_ = 0;
  unsigned long connections_ = 0;
};

int usage() {
  std::fprintf(stderr,
               "usage: print_sink --dir DIR [--port PORT] [--port-file FILE]\n"
               "       print_sink --free-port\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, port_file;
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
    } else {
      return usage();
    }
  }
  if (dir.empty()) return usage();
  signal(SIGPIPE, SIG_IGN);

  fs::create_directories(dir);
  Store store(dir);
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
