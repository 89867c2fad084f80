#include "support/socks_peer.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>

namespace tq::support {

kit::Result<std::unique_ptr<DantePeer>> DantePeer::Start(bool username_auth) {
  std::unique_ptr<DantePeer> peer(new DantePeer());
  kit::Result<std::string> dir = MakeTempDir("dante");
  if (!dir.ok()) return dir.error();
  peer->dir_ = *dir;
  const std::string& d = peer->dir_;
  auto launch = [&](uint16_t port) -> kit::Result<std::vector<std::string>> {
    std::string conf = d + "/danted.conf";
    std::string text =
        "logoutput: " + d + "/danted.log\n" + "internal: 127.0.0.1 port = " + std::to_string(port) +
        "\n" + "external: 127.0.0.1\n" + "socksmethod: " + (username_auth ? "username" : "none") +
        "\n" +
        "clientmethod: none\n"
        "user.privileged: root\n"
        "user.unprivileged: nobody\n"
        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n  log: connect\n}\n"
        "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
    if (!WriteTextFile(conf, text)) return kit::Error("writing " + conf);
    return std::vector<std::string>{"/usr/sbin/danted", "-f", conf, "-N", "1", "-p",
                                    d + "/danted.pid"};
  };
  auto started = StartOnFreePort(launch, d + "/stderr.log", [&] { return peer->Log(); });
  if (!started.ok()) return started.error();
  peer->process_ = std::move(started->process);
  peer->port_ = started->port;
  return peer;
}

DantePeer::~DantePeer() {
  process_.reset();
  if (!dir_.empty()) RemoveTree(dir_);
}

std::string DantePeer::Log() const {
  return ReadTextFile(dir_ + "/stderr.log") + ReadTextFile(dir_ + "/danted.log");
}

kit::Result<std::unique_ptr<SystemUser>> SystemUser::Create() {
  if (geteuid() != 0) return kit::Error("making a system account needs root");
  unsigned char rnd[12];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return kit::Error("no random bytes");
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::unique_ptr<SystemUser> u(new SystemUser());
  u->name_ = "tqsocks" + std::to_string(getpid() % 100000);
  for (unsigned char c : rnd) u->password_.push_back(kAlphabet[c % 36]);
  std::string out;
  // A name left behind by a test process that died with the same number goes first.
  RunCommand({"/usr/sbin/userdel", u->name_});
  int rc = -1;
  for (int attempt = 0; attempt < 10 && rc != 0; ++attempt) {
    if (attempt > 0) usleep(200'000);  // another process may hold the account files' lock
    out.clear();
    rc = RunCommand({"/usr/sbin/useradd", "-M", "-N", "-s", "/usr/sbin/nologin", u->name_}, &out);
  }
  if (rc != 0) {
    u->name_.clear();
    return kit::Error("useradd: " + out);
  }
  out.clear();
  if (RunCommand({"/usr/sbin/chpasswd"}, &out, u->name_ + ":" + u->password_ + "\n") != 0) {
    return kit::Error("chpasswd: " + out);
  }
  return u;
}

SystemUser::~SystemUser() {
  if (!name_.empty()) RunCommand({"/usr/sbin/userdel", name_});
}

kit::Result<std::unique_ptr<EchoServer>> EchoServer::Start(bool ipv6) {
  std::unique_ptr<EchoServer> e(new EchoServer());
  auto server = LoopbackServer::Start(
      [](int fd) {
        char buf[4096];
        while (true) {
          ssize_t n = read(fd, buf, sizeof buf);
          if (n <= 0 || !WriteAll(fd, std::string_view(buf, static_cast<size_t>(n)))) return;
        }
      },
      ipv6);
  if (!server.ok()) return server.error();
  e->server_ = std::move(*server);
  return e;
}

kit::Result<std::unique_ptr<ScriptedSocksServer>> ScriptedSocksServer::Start(
    std::vector<Step> steps) {
  std::unique_ptr<ScriptedSocksServer> s(new ScriptedSocksServer());
  s->steps_ = std::move(steps);
  auto server = LoopbackServer::Start([p = s.get()](int fd) { p->Handle(fd); });
  if (!server.ok()) return server.error();
  s->server_ = std::move(*server);
  return s;
}

std::vector<std::string> ScriptedSocksServer::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

void ScriptedSocksServer::Handle(int fd) {
  auto record = [this](std::string msg) {
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(std::move(msg));
  };
  for (const Step& step : steps_) {
    switch (step.kind) {
      case Step::kGreeting: {
        auto head = ReadExactly(fd, 2);
        if (!head) return;
        auto methods = ReadExactly(fd, static_cast<unsigned char>((*head)[1]));
        if (!methods) return;
        record(*head + *methods);
        break;
      }
      case Step::kAuth: {
        auto head = ReadExactly(fd, 2);
        if (!head) return;
        auto user = ReadExactly(fd, static_cast<unsigned char>((*head)[1]));
        if (!user) return;
        auto plen = ReadExactly(fd, 1);
        if (!plen) return;
        auto pass = ReadExactly(fd, static_cast<unsigned char>((*plen)[0]));
        if (!pass) return;
        record(*head + *user + *plen + *pass);
        break;
      }
      case Step::kRequest: {
        auto head = ReadExactly(fd, 4);
        if (!head) return;
        std::string msg = *head;
        size_t addr_len = 0;
        switch ((*head)[3]) {
          case 1:
            addr_len = 4;
            break;
          case 4:
            addr_len = 16;
            break;
          case 3: {
            auto len = ReadExactly(fd, 1);
            if (!len) return;
            msg += *len;
            addr_len = static_cast<unsigned char>((*len)[0]);
            break;
          }
          default:
            return;
        }
        auto rest = ReadExactly(fd, addr_len + 2);
        if (!rest) return;
        record(msg + *rest);
        break;
      }
      case Step::kSend:
        if (!WriteAll(fd, step.bytes)) return;
        break;
      case Step::kStall:
        server_->Stall();
        return;
      case Step::kClose:
        return;
      case Step::kEcho: {
        char buf[4096];
        while (true) {
          ssize_t n = read(fd, buf, sizeof buf);
          if (n <= 0 || !WriteAll(fd, std::string_view(buf, static_cast<size_t>(n)))) return;
        }
      }
    }
  }
}

}  // namespace tq::support
