// Start-up of the real server process: time from spawning it to its first accepted connection
// and first reply, and its resident memory when idle.
//
// Usage: server_startup_bench FOLDER PORT [RUNS] [PATH]
// FOLDER holds the printserver executable, config.json (serving 127.0.0.1:PORT) and the key
// pair, so start-up does no first-run work. PATH is requested for the first reply (default "/").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A connected socket to 127.0.0.1:port, or -1.
int tryConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  ::close(fd);
  return -1;
}

pid_t spawn(const std::string& folder) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(folder.c_str()) != 0) _exit(127);
    FILE* devnull = std::fopen("/dev/null", "w");
    if (devnull) {
      ::dup2(fileno(devnull), 1);
      ::dup2(fileno(devnull), 2);
    }
    std::string exe = folder + "/printserver";
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
}

// A "Name:  123 kB" field of /proc/PID/status, in kB (-1 when missing).
long statusKB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-34s median %7.2f ms  min %7.2f ms  max %7.2f ms  (%zu runs)\n", what,
              v[v.size() / 2], v.front(), v.back(), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FOLDER PORT [RUNS] [PATH]\n", argv[0]);
    return 2;
  }
  std::string folder = argv[1];
  int port = std::atoi(argv[2]);
  int runs = argc > 3 ? std::atoi(argv[3]) : 20;
  std::string path = argc > 4 ? argv[4] : "/";
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

  std::vector<double> accepted, replied;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    pid_t pid = spawn(folder);
    int fd = -1;
    while ((fd = tryConnect(port)) < 0) {
      if (Clock::now() - start > std::chrono::seconds(10)) {
        std::fprintf(stderr, "server did not accept within 10 s\n");
        stop(pid);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    accepted.push_back(ms(Clock::now() - start));
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
      char buf[512];
      if (::recv(fd, buf, sizeof buf, 0) > 0) replied.push_back(ms(Clock::now() - start));
    }
    ::close(fd);
    stop(pid);
  }
  report("start-up to first accepted connection", accepted);
  if (!replied.empty()) report("start-up to first reply", replied);

  // Idle memory: a fresh server, one request served, then a moment of rest.
  pid_t pid = spawn(folder);
  int fd;
  auto start = Clock::now();
  while ((fd = tryConnect(port)) < 0 && Clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (fd >= 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[512];
    ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // VmRSS counts the pages of shared libraries the process touched (RssFile, shared with every
  // other user of those files) besides its own memory (RssAnon).
  std::printf("idle resident memory: VmRSS %ld kB (RssAnon %ld kB, RssFile %ld kB), %ld threads\n",
              statusKB(pid, "VmRSS"), statusKB(pid, "RssAnon"), statusKB(pid, "RssFile"),
              statusKB(pid, "Threads"));
  stop(pid);
  return 0;
}
