/*
 * Runs tinyproxy from a temporary directory that holds its configuration and logs. Start passes
 * StartOnFreePort a callback that writes the configuration for a given port and returns the
 * command line, then keeps the resulting process and port. Log and Upstreams read the files back
 * from that directory.
 */
#include "support/tinyproxy_peer.h"

namespace tq::support {

kit::Result<std::unique_ptr<TinyproxyPeer>> TinyproxyPeer::Start(std::string user,
                                                                 std::string password) {
  std::unique_ptr<TinyproxyPeer> peer(new TinyproxyPeer());
  kit::Result<std::string> dir = MakeTempDir("tinyproxy");
  if (!dir.ok()) return dir.error();
  peer->dir_ = *dir;
  const std::string& d = peer->dir_;
  // The port is a parameter, so each call rewrites the configuration for the port it is given. An
  // empty user leaves out the BasicAuth line.
  auto launch = [&](uint16_t port) -> kit::Result<std::vector<std::string>> {
    std::string conf = d + "/tinyproxy.conf";
    std::string text = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\n"
                       "LogLevel Info\nLogFile \"" +
                       d + "/tinyproxy.log\"\n";
    if (!user.empty()) text += "BasicAuth " + user + " " + password + "\n";
    if (!WriteTextFile(conf, text)) return kit::Error("writing " + conf);
    return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf};
  };
  auto started = StartOnFreePort(launch, d + "/stderr.log", [&] { return peer->Log(); });
  if (!started.ok()) return started.error();
  peer->process_ = std::move(started->process);
  peer->port_ = started->port;
  return peer;
}

TinyproxyPeer::~TinyproxyPeer() {
  // The process is released before its directory is removed. dir_ is still empty if Start failed
  // to create one.
  process_.reset();
  if (!dir_.empty()) RemoveTree(dir_);
}

std::string TinyproxyPeer::Log() const {
  return ReadTextFile(dir_ + "/stderr.log") + ReadTextFile(dir_ + "/tinyproxy.log");
}

int TinyproxyPeer::Upstreams() const {
  std::string log = ReadTextFile(dir_ + "/tinyproxy.log");
  int n = 0;
  // Counts occurrences of the phrase, resuming one character past each hit: a log holding it twice
  // gives 2.
  for (size_t at = log.find("Established connection to host"); at != std::string::npos;
       at = log.find("Established connection to host", at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace tq::support
