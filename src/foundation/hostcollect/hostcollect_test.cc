// The collectors on this machine: sockets and processes the test makes itself.
#include "foundation/hostcollect/hostcollect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// A socket of the test; closed at the end of the scope.
class Socket {
 public:
  Socket(int family, int type) : fd_(socket(family, type, 0)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  // Binds to addr (port 0) and gives the port chosen, or 0.
  uint16_t Bind(const sockaddr* addr, socklen_t len) {
    if (bind(fd_, addr, len) != 0) return 0;
    sockaddr_storage got;
    socklen_t got_len = sizeof got;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&got), &got_len);
    return ntohs(got.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&got)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
  }

 private:
  int fd_;
};

// A child process running a program until the end of the scope.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct Found {
  bool present = false;
  tq_listener_record rec{};
};

std::vector<tq_listener_record> DetectListeners() {
  int32_t count = 0;
  void* buf = detect_listeners(&count);
  EXPECT_NE(buf, nullptr) << "count " << count;
  std::vector<tq_listener_record> out;
  if (buf == nullptr) return out;
  out.resize(static_cast<size_t>(count));
  memcpy(out.data(), buf, out.size() * sizeof(tq_listener_record));
  free(buf);
  return out;
}

int Matches(const std::vector<tq_listener_record>& recs, pid_t pid, uint16_t port, int family) {
  int n = 0;
  for (const auto& r : recs) n += r.pid == pid && r.port == port && r.family == family;
  return n;
}

const tq_listener_record* Find(const std::vector<tq_listener_record>& recs, pid_t pid,
                               uint16_t port) {
  for (const auto& r : recs) {
    if (r.pid == pid && r.port == port) return &r;
  }
  return nullptr;
}

TEST(DetectListeners, FindsTheTestsListeningSockets) {
  // IPv4 on a loopback address whose bytes all differ, inherited by a child process.
  Socket v4(AF_INET, SOCK_STREAM);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  inet_pton(AF_INET, "127.1.2.3", &a4.sin_addr);
  uint16_t port4 = v4.Bind(reinterpret_cast<sockaddr*>(&a4), sizeof a4);
  ASSERT_NE(port4, 0);
  ASSERT_EQ(listen(v4.fd(), 4), 0);
  Child child({"/bin/sleep", "30"});  // inherits the listener (no close-on-exec)
  ASSERT_GT(child.pid(), 0);

  // IPv6 on ::1, when the machine has it.
  Socket v6(AF_INET6, SOCK_STREAM);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  uint16_t port6 = v6.fd() >= 0 ? v6.Bind(reinterpret_cast<sockaddr*>(&a6), sizeof a6) : 0;
  if (port6 != 0) {
    ASSERT_EQ(listen(v6.fd(), 4), 0);
  }

  // Not listeners: a bound TCP socket that does not listen, a UDP socket, a connection.
  Socket idle(AF_INET, SOCK_STREAM);
  sockaddr_in lo{};
  lo.sin_family = AF_INET;
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint16_t idle_port = idle.Bind(reinterpret_cast<sockaddr*>(&lo), sizeof lo);
  Socket udp(AF_INET, SOCK_DGRAM);
  uint16_t udp_port = udp.Bind(reinterpret_cast<sockaddr*>(&lo), sizeof lo);
  Socket client(AF_INET, SOCK_STREAM);
  a4.sin_port = htons(port4);
  ASSERT_EQ(connect(client.fd(), reinterpret_cast<sockaddr*>(&a4), sizeof a4), 0);
  int accepted = accept(v4.fd(), nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  sockaddr_in caddr{};
  socklen_t clen = sizeof caddr;
  getsockname(client.fd(), reinterpret_cast<sockaddr*>(&caddr), &clen);

  // The child must have started running the program (its descriptors are then its own).
  for (int i = 0; i < 200; ++i) {
    std::ifstream comm("/proc/" + std::to_string(child.pid()) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "sleep") break;
    usleep(10000);
  }

  std::vector<tq_listener_record> recs = DetectListeners();
  const pid_t self = getpid();
  EXPECT_EQ(Matches(recs, self, port4, TQ_LISTENER_AF_INET), 1);
  EXPECT_EQ(Matches(recs, child.pid(), port4, TQ_LISTENER_AF_INET), 1);
  const tq_listener_record* r4 = Find(recs, self, port4);
  ASSERT_NE(r4, nullptr);
  const uint8_t want4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 1, 2, 3};
  EXPECT_EQ(memcmp(r4->addr, want4, 16), 0);
  if (port6 != 0) {
    EXPECT_EQ(Matches(recs, self, port6, TQ_LISTENER_AF_INET6), 1);
    const tq_listener_record* r6 = Find(recs, self, port6);
    ASSERT_NE(r6, nullptr);
    EXPECT_EQ(memcmp(r6->addr, &in6addr_loopback, 16), 0);
  }
  EXPECT_EQ(Find(recs, self, idle_port), nullptr);
  EXPECT_EQ(Find(recs, self, udp_port), nullptr);
  EXPECT_EQ(Find(recs, self, ntohs(caddr.sin_port)), nullptr);
  for (const auto& r : recs) {
    EXPECT_TRUE(r.family == TQ_LISTENER_AF_INET || r.family == TQ_LISTENER_AF_INET6);
    EXPECT_GT(r.pid, 0);
  }
  close(accepted);
}

// Fields of /proc/self/statm (pages): size and resident.
std::pair<uint64_t, uint64_t> Statm() {
  std::ifstream f("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  f >> size >> resident;
  return {size, resident};
}

uint64_t IoField(const std::string& name) {
  std::ifstream f("/proc/self/io");
  std::string key;
  uint64_t v;
  while (f >> key >> v) {
    if (key == name + ":") return v;
  }
  return 0;
}

const tq_process_record* FindProcess(const std::vector<tq_process_record>& recs, int n, pid_t pid) {
  for (int i = 0; i < n; ++i) {
    if (recs[i].pid == pid) return &recs[i];
  }
  return nullptr;
}

TEST(GetProcesses, FindsTheTestProcessWithItsFigures) {
  // Spend 200 ms of CPU time (not wall time: the machine may be busy) so the run time is
  // clearly above zero.
  auto cpu_ms = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
  };
  const auto until = cpu_ms() + 200;
  volatile uint64_t spin = 0;
  while (cpu_ms() < until) spin = spin + 1;

  Child child({"/bin/sleep", "30"});
  ASSERT_GT(child.pid(), 0);
  for (int i = 0; i < 200; ++i) {  // until it runs the program
    std::ifstream comm("/proc/" + std::to_string(child.pid()) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "sleep") break;
    usleep(10000);
  }

  std::vector<tq_process_record> recs(16384);
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  auto [size_before, rss_before] = Statm();
  uint64_t read_before = IoField("read_bytes"), write_before = IoField("write_bytes");
  int32_t n = GetProcesses(recs.data(), static_cast<uint32_t>(recs.size() * 80), 80);
  auto [size_after, rss_after] = Statm();
  uint64_t read_after = IoField("read_bytes"), write_after = IoField("write_bytes");
  ASSERT_GT(n, 1);

  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  const tq_process_record* self = FindProcess(recs, n, getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(std::string(self->comm), comm.substr(0, 19));
  EXPECT_GE(self->runtime_us, 100000u);  // at least half the time spun, in whole clock ticks
  EXPECT_LE(self->stime_us, self->runtime_us);
  // Memory as /proc/self/statm shows it around the call (the buffers of the call itself
  // come and go, so allow some slack).
  EXPECT_GE(self->vsize_bytes, std::min(size_before, size_after) * page / 2);
  EXPECT_LE(self->vsize_bytes, std::max(size_before, size_after) * page * 2);
  EXPECT_GE(self->rss_bytes, std::min(rss_before, rss_after) * page / 2);
  EXPECT_LE(self->rss_bytes, std::max(rss_before, rss_after) * page * 2);
  EXPECT_GE(self->read_bytes, read_before / 512 * 512);
  EXPECT_LE(self->read_bytes, read_after);
  EXPECT_GE(self->written_bytes, write_before / 512 * 512);
  EXPECT_LE(self->written_bytes, write_after);

  const tq_process_record* sleeper = FindProcess(recs, n, child.pid());
  ASSERT_NE(sleeper, nullptr);
  EXPECT_EQ(std::string(sleeper->comm), "sleep");

  // Every record written is complete: a process id, a name, and zeros where nothing is held.
  for (int i = 0; i < n; ++i) {
    const auto* raw = reinterpret_cast<const uint8_t*>(&recs[i]);
    EXPECT_GT(recs[i].pid, 0);
    EXPECT_NE(recs[i].comm[0], '\0');
    EXPECT_LE(recs[i].stime_us, recs[i].runtime_us);
    for (int k = 52; k < 59; ++k) ASSERT_EQ(raw[k], 0);
    ASSERT_EQ(raw[79], 0);
  }
}

TEST(GetProcesses, RecordSizeAndBufferLength) {
  std::vector<tq_process_record> recs(4);
  EXPECT_EQ(GetProcesses(recs.data(), 4 * 80, 79), -80);
  EXPECT_EQ(GetProcesses(recs.data(), 4 * 80, 81), -80);
  EXPECT_EQ(GetProcesses(recs.data(), 10, 80), 0);
  EXPECT_EQ(GetProcesses(recs.data(), 79, 80), 0);
  EXPECT_EQ(GetProcesses(recs.data(), 80, 80), 1);  // there is always at least this process
  EXPECT_EQ(GetProcesses(recs.data(), 3 * 80, 80), 3);
}

}  // namespace
