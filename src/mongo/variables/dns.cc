#include "mongo/variables/dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "transport/xnet/ip.h"

namespace tq::variables {
namespace {

kit::Error LookupError(const std::string& name, int code) {
  return kit::Error("lookup " + name + ": " + ::gai_strerror(code));
}

class SystemResolverImpl final : public Resolver {
 public:
  kit::Result<std::vector<std::string>> LookupAddr(const std::string& addr) override {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      len = sizeof(sockaddr_in6);
    } else {
      return kit::Error("lookup " + addr + ": not an IP address");
    }
    char host[NI_MAXHOST];
    int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof(host), nullptr,
                           0, NI_NAMEREQD);
    if (rc != 0) return LookupError(addr, rc);
    return std::vector<std::string>{host};
  }

  kit::Result<std::string> LookupCNAME(const std::string& host) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return LookupError(host, rc);
    std::string canonical =
        (res != nullptr && res->ai_canonname != nullptr) ? res->ai_canonname : host;
    ::freeaddrinfo(res);
    return canonical;
  }
};

}  // namespace

Resolver& SystemResolver() {
  static SystemResolverImpl resolver;
  return resolver;
}

kit::Result<bool> isCNAME(const std::string& host, Resolver& resolver) {  // NOLINT
  if (xnet::ParseIP(host).has_value()) return false;
  kit::Result<std::string> cname = resolver.LookupCNAME(host);
  if (!cname.ok()) return cname.error();
  std::string name = *cname;
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name != host;
}

}  // namespace tq::variables
