/*
 * Sends SRV queries through the C resolver library, decodes the raw replies and orders the records
 * for use. The free LookupSRV calls a resolver, whose method fills a resolver state, runs the
 * search, hands the bytes to ParseResponse and passes the records to OrderSrvRecords. A lookup
 * reports failure in the error field of SrvLookup, and that field alone decides whether the
 * fallback is asked. The factory functions differ only in the server and timeout they give the one
 * resolver class, and a malformed server address is rejected there, before any lookup.
 */
#include "mongo/connector/srv.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <random>

#include "foundation/log/log.h"
#include "kit/gotext.h"

namespace tq::connector {
namespace {

constexpr kit::Duration kFallbackAttemptTimeout = std::chrono::seconds(5);
constexpr size_t kMaxAnswer = 65535;

std::string Lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Idempotent: a name that already ends in a dot is unchanged, and an empty name becomes ".", the
// root.
std::string Rooted(std::string name) {
  if (name.empty() || name.back() != '.') name += '.';
  return name;
}

// A name as the zone compares it: lower case, without the final dot.
std::string NameKey(std::string name) {
  while (!name.empty() && name.back() == '.') name.pop_back();
  return Lower(std::move(name));
}

std::string ErrorLiteral(const std::optional<kit::Error>& err) {
  return err ? "error(" + kit::Quote(err->text()) + ")" : "<nil>";
}

// Reads a big-endian value byte by byte, so p needs no alignment; the caller must have checked
// that two bytes are there.
uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// "a.b.c.d:port" as a socket address.
kit::Result<sockaddr_in> ParseServer(const std::string& server) {
  const size_t colon = server.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  unsigned port = 0;
  const char* end = server.data() + server.size();
  if (colon == std::string::npos || colon + 1 == server.size() ||
      std::from_chars(server.data() + colon + 1, end, port).ptr != end || port == 0 ||
      port > 65535 || ::inet_pton(AF_INET, server.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    return kit::Error(
        fmt::format("invalid DNS server {}: want an IPv4 address and a port", kit::Quote(server)));
  }
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Rounds up to whole seconds, so 1.2 s gives 2, and keeps the result within 1 to 3600.
int Seconds(kit::Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(999));
  return static_cast<int>(std::clamp<int64_t>(s.count(), 1, 3600));
}

// Reads the answer section of a response: the SRV records and the canonical name of the
// question's name (the end of its CNAME chain).
kit::Result<SrvLookup> ParseResponse(const unsigned char* msg, int len, const std::string& qname) {
  const unsigned char* end = msg + len;
  if (len < HFIXEDSZ) return kit::Error("lookup " + qname + ": short DNS response");
  const int qd = Get16(msg + 4);
  const int an = Get16(msg + 6);
  const unsigned char* p = msg + HFIXEDSZ;
  char name[NS_MAXDNAME];
  // The search may have appended a domain to qname, so the name echoed in the question section is
  // where the CNAME chain starts; qname serves only if there is no question.
  std::string question = qname;
  for (int i = 0; i < qd; ++i) {
    int n = dn_expand(msg, end, p, name, sizeof(name));
    // n is the length of the name as stored in the message, which compression can make shorter
    // than the expanded text. The fixed fields behind it must fit as well.
    if (n < 0 || p + n + QFIXEDSZ > end) {
      return kit::Error("lookup " + qname + ": malformed DNS response");
    }
    if (i == 0) question = name;
    p += n + QFIXEDSZ;
  }
  SrvLookup out;
  std::map<std::string, std::string> aliases;
  for (int i = 0; i < an; ++i) {
    int n = dn_expand(msg, end, p, name, sizeof(name));
    if (n < 0 || p + n + RRFIXEDSZ > end) {
      return kit::Error("lookup " + qname + ": malformed DNS response");
    }
    // Copied because expanding a CNAME target below reuses the name buffer.
    const std::string owner = name;
    p += n;
    const uint16_t type = Get16(p);
    const uint16_t rdlen = Get16(p + 8);
    p += RRFIXEDSZ;
    if (p + rdlen > end) return kit::Error("lookup " + qname + ": malformed DNS response");
    const unsigned char* rdata = p;
    // Moves to the next record before the type is looked at, so records of other types are
    // skipped.
    p += rdlen;
    if (type == ns_t_cname) {
      if (dn_expand(msg, end, rdata, name, sizeof(name)) < 0) {
        return kit::Error("lookup " + qname + ": malformed DNS response");
      }
      aliases[NameKey(owner)] = name;
    } else if (type == ns_t_srv) {
      // Six bytes hold priority, weight and port, and the target name takes at least one more.
      if (rdlen < 7 || dn_expand(msg, end, rdata + 6, name, sizeof(name)) < 0) {
        return kit::Error("lookup " + qname + ": malformed DNS response");
      }
      SrvRecord r;
      r.Priority = Get16(rdata);
      r.Weight = Get16(rdata + 2);
      r.Port = Get16(rdata + 4);
      r.Target = Rooted(name);
      out.records.push_back(std::move(r));
    }
  }
  std::string cname = question;
  // The hop limit ends alias loops: with a -> b and b -> a the body runs three times and stops. An
  // honest chain of n aliases needs n hops and one last failed find.
  for (size_t hops = 0; hops <= aliases.size(); ++hops) {
    auto it = aliases.find(NameKey(cname));
    if (it == aliases.end()) break;
    cname = it->second;
  }
  out.cname = Rooted(cname);
  return out;
}

// Each call builds its own resolver state, and the two members are only read after construction,
// which is what lets calls run concurrently.
class DnsSrvResolver final : public SrvResolver {
 public:
  DnsSrvResolver(std::optional<sockaddr_in> server, kit::Duration attempt_timeout)
      : server_(server), attempt_timeout_(attempt_timeout) {}

  SrvLookup LookupSRV(std::string_view service, std::string_view proto, std::string_view name,
                      kit::Duration deadline) override {
    const std::string qname = fmt::format("_{}._{}.{}", service, proto, name);
    SrvLookup out;
    struct __res_state state;
    std::memset(&state, 0, sizeof(state));
    if (res_ninit(&state) != 0) {
      out.error = kit::Error("lookup " + qname + ": cannot read the resolver configuration");
      res_nclose(&state);
      return out;
    }
    // Must follow res_ninit, which loads the configured servers. Setting the count to 1 keeps the
    // others from being asked, while the search domains stay.
    if (server_) {
      state.nsaddr_list[0] = *server_;
      state.nscount = 1;
    }
    if (attempt_timeout_ > kit::Duration::zero()) state.retrans = Seconds(attempt_timeout_);
    const int budget = Seconds(deadline);
    // One round asks every server once. With a 30 s deadline, 5 s per attempt and one server, 30 /
    // 5 allows 6 rounds, then capped by the configured retry count. At least one round is always
    // made, and the inner max keeps the clamp's upper bound from falling below its lower one.
    const int per_round = std::max(1, state.retrans * std::max(1, state.nscount));
    state.retry = std::clamp(budget / per_round, 1, std::max(1, state.retry));

    std::vector<unsigned char> answer(kMaxAnswer);
    const int len = res_nsearch(&state, qname.c_str(), ns_c_in, ns_t_srv, answer.data(),
                                static_cast<int>(answer.size()));
    // Read before the state is closed.
    const int herr = state.res_h_errno;
    res_nclose(&state);
    if (len < 0) {
      // Leaves error unset, so the free LookupSRV takes this as a final answer and does not ask
      // the fallback.
      if (herr == NO_DATA) {
        out.cname = Rooted(qname);  // the name exists, without SRV records
        return out;
      }
      out.error = kit::Error("lookup " + qname + ": " + ErrorText(herr));
      return out;
    }
    // The returned length can exceed the buffer when the reply was larger, hence the min.
    auto parsed =
        ParseResponse(answer.data(), std::min(len, static_cast<int>(answer.size())), qname);
    if (!parsed.ok()) {
      out.error = parsed.error();
      return out;
    }
    out = std::move(*parsed);
    std::mt19937 rng(std::random_device{}());
    // n - 1 cannot wrap, since OrderSrvRecords draws only while the remaining weight is above
    // zero.
    OrderSrvRecords(out.records, [&rng](uint32_t n) {
      return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
    });
    return out;
  }

 private:
  static std::string ErrorText(int herr) {
    switch (herr) {
      case HOST_NOT_FOUND:
        return "no such host";
      case TRY_AGAIN:
        return "server misbehaving or not answering";
      case NO_RECOVERY:
        return "server failure";
      default:
        return "look-up failed";
    }
  }

  std::optional<sockaddr_in> server_;
  kit::Duration attempt_timeout_;
};

}  // namespace

kit::Result<std::unique_ptr<SrvResolver>> NewDnsSrvResolver(DnsResolverOptions options) {
  std::optional<sockaddr_in> server;
  // With no server given, the optional stays empty and the lookup keeps the configured name
  // servers.
  if (!options.server.empty()) {
    auto addr = ParseServer(options.server);
    if (!addr.ok()) return addr.error();
    server = *addr;
  }
  return std::unique_ptr<SrvResolver>(new DnsSrvResolver(server, options.attempt_timeout));
}

std::unique_ptr<SrvResolver> SystemSrvResolver() {
  return std::make_unique<DnsSrvResolver>(std::nullopt, kit::Duration::zero());
}

kit::Result<std::unique_ptr<SrvResolver>> FixedServerSrvResolver(const std::string& server) {
  return NewDnsSrvResolver({server, kFallbackAttemptTimeout});
}

// Sorts by priority, then draws each group's order by weight. For weights 5, 3, 0 the sum is 8; a
// pick of 6 passes over 5 and lands on 3 (5 + 3 > 6), which moves to the front. The sum falls to
// 5, the next draw takes the 5, and the sum of 0 ends the loop with the zero weight last.
void OrderSrvRecords(std::vector<SrvRecord>& records,
                     const std::function<uint32_t(uint32_t)>& rand_below) {
  std::stable_sort(records.begin(), records.end(),
                   [](const SrvRecord& a, const SrvRecord& b) { return a.Priority < b.Priority; });
  for (size_t start = 0; start < records.size();) {
    size_t stop = start;
    uint32_t sum = 0;
    while (stop < records.size() && records[stop].Priority == records[start].Priority) {
      sum += records[stop].Weight;
      ++stop;
    }
    // Zero weights go to the back of their group, in their order.
    std::stable_partition(records.begin() + static_cast<std::ptrdiff_t>(start),
                          records.begin() + static_cast<std::ptrdiff_t>(stop),
                          [](const SrvRecord& r) { return r.Weight > 0; });
    // Stops before the group's last record, which has no rival left, and skips groups whose
    // weights are all zero.
    for (size_t i = start; sum > 0 && i + 1 < stop; ++i) {
      const uint32_t pick = rand_below(sum);
      uint32_t acc = 0;
      for (size_t j = i; j < stop; ++j) {
        acc += records[j].Weight;
        if (acc > pick) {
          // A rotation rather than a swap, so the records passed over keep their relative order.
          std::rotate(records.begin() + static_cast<std::ptrdiff_t>(i),
                      records.begin() + static_cast<std::ptrdiff_t>(j),
                      records.begin() + static_cast<std::ptrdiff_t>(j) + 1);
          break;
        }
      }
      sum -= records[i].Weight;
    }
    start = stop;
  }
}

std::string SrvRecordsLiteral(const std::vector<SrvRecord>& records) {
  std::string out = "[]SrvRecord{";
  for (size_t i = 0; i < records.size(); ++i) {
    const SrvRecord& r = records[i];
    if (i > 0) out += ", ";
    // Doubled braces print as single ones in fmt.
    out += fmt::format("{{Target:{}, Port:{}, Priority:{}, Weight:{}}}", kit::Quote(r.Target),
                       r.Port, r.Priority, r.Weight);
  }
  return out + "}";
}

// The fallback gets the full deadline again, not what the first lookup left over. When it is used,
// the first error appears only in the debug line, not in the result.
SrvLookup LookupSRV(std::string_view name, SrvResolver& system, SrvResolver* fallback) {
  SrvLookup first = system.LookupSRV("mongodb", "tcp", name, kSrvLookupDeadline);
  log::Debugf("LookupSRV DefaultResolver: cname={} srvs={} err={}", kit::Quote(first.cname),
              SrvRecordsLiteral(first.records), ErrorLiteral(first.error));
  if (!first.error || fallback == nullptr) return first;
  SrvLookup second = fallback->LookupSRV("mongodb", "tcp", name, kSrvLookupDeadline);
  log::Debugf("LookupSRV CustomResolver: cname={} srvs={} err={}", kit::Quote(second.cname),
              SrvRecordsLiteral(second.records), ErrorLiteral(second.error));
  return second;
}

}  // namespace tq::connector
