// Helpers of the tests of the parameter-store client (not part of the library).
#ifndef TQ_TRANSPORT_AWSPS_AWSPS_TEST_UTIL_H_
#define TQ_TRANSPORT_AWSPS_AWSPS_TEST_UTIL_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "kit/clock.h"
#include "transport/awsps/settings.h"
#include "transport/awsps/sigv4.h"
#include "transport/xnet/http.h"

namespace tq::awsps::testing {

// An environment made of `vars` only, so no test reads the machine's AWS settings.
inline Getenv MapEnv(std::map<std::string, std::string> vars) {
  auto shared = std::make_shared<const std::map<std::string, std::string>>(std::move(vars));
  return [shared](std::string_view name) -> std::optional<std::string> {
    const auto it = shared->find(std::string(name));
    if (it == shared->end()) return std::nullopt;
    return it->second;
  };
}

// A transport that connects directly (no proxy from the environment).
inline std::shared_ptr<xnet::Transport> DirectTransport(
    std::chrono::seconds response_header_timeout = std::chrono::seconds(5)) {
  xnet::TransportSettings settings;
  settings.connect_timeout = std::chrono::seconds(5);
  settings.response_header_timeout = response_header_timeout;
  auto made = xnet::Transport::Make(std::move(settings));
  return made.ok() ? *made : nullptr;
}

// Stores a parameter ("String", or "SecureString" with `secure`) through PutParameter of the
// service at `endpoint` (moto_server), signed with `key_id` and `secret` for `region`. moto loads
// a service's code on its first request and answers slowly on a busy machine: the reply is
// awaited for up to a minute.
inline kit::Status PutParameter(const std::string& endpoint, const std::string& region,
                                const std::string& key_id, const std::string& secret,
                                const std::string& name, const std::string& value, bool secure) {
  constexpr std::chrono::seconds kWait{60};
  const xnet::Client client(kWait, DirectTransport(kWait));
  xnet::Request request;
  request.method = "POST";
  request.url = endpoint + "/";
  request.header.Set("Content-Type", "application/x-amz-json-1.1");
  request.header.Set("X-Amz-Target", "AmazonSSM.PutParameter");
  request.body =
      nlohmann::json{{"Name", name}, {"Value", value}, {"Type", secure ? "SecureString" : "String"}}
          .dump();
  if (kit::Status signed_ = Sign(request, Credentials{key_id, secret, "", std::nullopt, "test"},
                                 region, "ssm", kit::RealClock().Now());
      !signed_.ok()) {
    return signed_;
  }
  auto reply = client.Do(std::move(request));
  if (!reply.ok()) return reply.error();
  if ((*reply)->status_code != 200) {
    return kit::Error(name + ": HTTP " + std::to_string((*reply)->status_code) + " " +
                      (*reply)->ReadAll().value_or(""));
  }
  return kit::Ok();
}

// A loopback port that refuses connections while the object lives (bound, not listening).
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace tq::awsps::testing

#endif  // TQ_TRANSPORT_AWSPS_AWSPS_TEST_UTIL_H_
