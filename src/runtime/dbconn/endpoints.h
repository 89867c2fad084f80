// Endpoint discovery and ranking: from one configured credentials map, the candidate maps that
// vary host, port, user, password and database, ranked by how well they agree with what was
// configured and with the addresses the database listens on (the "binding" option), then
// pruned as network errors rule candidates out. Plus the log lines about connecting, which show
// a map only in its masked form.
//
// A database connector calls PrioritizedEndpointVariations, tries the candidates in order,
// skipping emptied ones, calls PruneEndpoints after each failure and logs with LogConnFailure
// and LogConnSuccess.
//
// Score of a candidate: binding score (at most 49) * 65536 + API score (at most 305), so any
// agreement with the binding outranks every difference in agreement with the configuration.
//
// All functions are thread-safe; PruneEndpoints changes only the list it is given.
#ifndef TQ_RUNTIME_DBCONN_ENDPOINTS_H_
#define TQ_RUNTIME_DBCONN_ENDPOINTS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "runtime/dbconn/creds.h"

namespace tq::dbconn {

// Texts that name this machine or any address.
bool InLocalHostSet(std::string_view host);
// "localhost", "127.0.0.1", "::1".
bool InLoopbackHostSet(std::string_view host);
// "127.0.0.1", "::1", "localhost", in this order.
const std::vector<std::string>& DefaultLoopbackHosts();

// One parsed binding.
struct hostport {
  std::string host;
  std::string port;
  friend bool operator==(const hostport&, const hostport&) = default;
};

// One ranked candidate.
struct endpoint {
  Creds creds;
  uint32_t score = 0;
};

// The hosts to try for `host`: none for "", the host alone when it is not local; a loopback
// host first, then the other default loopback hosts; any other local name the default loopback
// hosts.
std::vector<std::string> hostVariations(const std::string& host);

// The pieces of `binding` (split at ",") that read as "<anything>:<digits>", split at the last
// ":" followed by digits; other pieces are skipped.
std::vector<hostport> parseBindings(std::string_view binding);

// The configured map itself (when it has host and port), then host and port variations from
// the configured host and from each binding, each host used once per call. A binding on port
// 4567 is skipped when the binding text lists several.
std::vector<Creds> EndpointVariations(const Creds& c, std::string_view binding);

// Every user (outer) and password (inner) combination; the candidate's own user and password
// come first when it has either, and the lists then leave out entries equal to them.
std::vector<Creds> credentialVariations(const Creds& v, const std::vector<std::string>& users,
                                        const std::vector<std::string>& passwords);

// One map per database name not yet seen (starting with m's own "db"); m itself is not
// included.
std::vector<Creds> DatabaseVariations(const Creds& m, const std::vector<std::string>& names);

// How well candidate `v` agrees with configured `c` (at most 305).
uint32_t endpointScoreAPI(const Creds& c, const Creds& v);

// (host matched by any piece, port matched by any piece and valid, one piece matched both and
// the port is valid). Loopback hosts and local binding addresses compare as 127.0.0.1; the port
// compares as a 16-bit number and is valid from 1 to 65535.
std::tuple<bool, bool, bool> hostPortMatchesBinding(std::string_view binding,
                                                    const std::string& host,
                                                    const std::string& port);

// How well candidate `v` agrees with the binding (at most 49).
uint32_t endpointScoreBinding(std::string_view binding, const Creds& v);

// The candidate maps in the order to try them. Maps from the credentials file ("source" is
// "file") get no user or password variations and are weighed against the binding; maps from
// the environment ("source" is "environment") are weighed against a non-empty binding. A
// configured map without host, port, user and pass keeps the order of generation.
std::vector<Creds> PrioritizedEndpointVariations(const Creds& c, std::string_view binding,
                                                 const std::vector<std::string>& users,
                                                 const std::vector<std::string>& passwords);

// A failed connection attempt as the pruning and the failure line see it. The connector maps
// its driver's failures onto these kinds.
struct ConnError {
  enum class Kind {
    kOther,
    // A network operation failed; `inner` holds the cause when there is one.
    kNetOp,
    // A network operation failed because a name did not resolve.
    kNetOpDns,
    // A URL request failed; `inner` holds the cause when there is one.
    kUrlRequest,
  };
  std::string text;
  Kind kind = Kind::kOther;
  std::optional<std::string> inner;
  // The error's type as the failure line names it.
  std::string type_name = "error";
};

// After candidate `i` failed with `err`, empties the later candidates the error rules out: a
// name-resolution failure every later candidate with the same host, a refused connection every
// later candidate with the same host and port. Any other error changes nothing.
void PruneEndpoints(std::vector<Creds>& candidates, size_t i, const ConnError& err);

// INFO "(variation <n>) authenticated with creds <masked m><suffix>" ("authenticated with creds
// ..." for n 0); the suffix notes the database first configured when m's differs, then `extra`.
void LogConnSuccess(const Creds& m, int n, std::string_view first_db, std::string_view extra);

// WARN "<prefix><masked m> with <type>: <error><suffix>".
void LogConnFailure(std::string_view prefix, std::string_view suffix, const Creds& m,
                    const ConnError& err);

}  // namespace tq::dbconn

#endif  // TQ_RUNTIME_DBCONN_ENDPOINTS_H_
