// The MongoDB side of the runtime's database connection loop: `Driver` turns one credentials
// map into concrete connection attempts and returns the first database that answers a ping.
//
// Candidates: with "protocolType" exactly "srv", the DNS SRV records of "host" choose one
// target, tried with the database "admin" first and then with the map's own; otherwise the
// runtime's endpoint, user and password variations of the map (users "", "root", "admin";
// password ""), best first. Candidates are tried in order; after a failure, later candidates
// the error rules out are struck (StrikeAfterFailure). Every attempt is logged with the
// password masked.
//
// Each attempt makes its own driver client: host and port of the candidate, direct connection,
// application name "JXW", the candidate's user and password (none when the user is empty; every
// user logs in on the driver's default database, admin), a pool of 3, an operation time-out of 10 s
// (1 s when "timeoutFast" is exactly "true"), TLS when "sslEnabled" is exactly "true" (see tls.h).
// A client whose attempt failed is closed. A host, port or database name that the driver cannot
// take fails that candidate with an error naming it; a host with user information in it
// ("user:pass@host", "mongodb://user:pass@host") is refused so, before it is used or resolved, and
// named with its password masked.
//
//   connector::Driver driver;                       // the system's resolvers
//   dbconn::ConnectResult r = dbconn::ConnectToDB(driver, {}, stop, settings);
//   auto db = std::any_cast<cmd::Database>(r.conn);  // client and database name
//
// Thread-safety: a Driver keeps no state between calls apart from its settings; calls may run
// from any number of tasks, each with maps of its own (an attempt writes "db" into its
// candidate).
#ifndef TQ_MONGO_CONNECTOR_CONNECTOR_H_
#define TQ_MONGO_CONNECTOR_CONNECTOR_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "mongo/cmd/client.h"
#include "mongo/connector/srv.h"
#include "runtime/dbconn/connect.h"
#include "runtime/dbconn/creds.h"
#include "runtime/dbconn/endpoints.h"

namespace tq::connector {

inline constexpr std::string_view kHostType = "mongo";
inline constexpr std::string_view kAppName = "JXW";
inline constexpr int kMaxPoolSize = 3;
inline constexpr kit::Duration kOperationTimeout = std::chrono::seconds(10);
inline constexpr kit::Duration kFastOperationTimeout = std::chrono::seconds(1);

// The monitoring user SetupUser creates, and its roles.
inline constexpr std::string_view kMonitoringUser = "tessaloquin";
inline constexpr size_t kMonitoringPasswordLength = 16;
// "clusterMonitor", "readAnyDatabase": built-in roles of database admin.
const std::vector<std::string>& MonitoringRoles();

// The user names tried beside the configured one on the ordinary path, and the passwords.
const std::vector<std::string>& VariationUsers();      // "", "root", "admin"
const std::vector<std::string>& VariationPasswords();  // ""

struct DriverSettings {
  // The SRV resolvers. Null `srv_resolver`: the system's resolver. Null `fallback_resolver`:
  // one that asks `fallback_dns_server` ("a.b.c.d:port"); an empty server means no fallback.
  std::shared_ptr<SrvResolver> srv_resolver;
  std::shared_ptr<SrvResolver> fallback_resolver;
  std::string fallback_dns_server = std::string(kDefaultFallbackDnsServer);
  // The monitoring user's password source; empty: dbconn::password::Generate.
  std::function<kit::Result<std::string>(size_t n)> generate_password;
};

class Driver final : public dbconn::Connector {
 public:
  // A fallback server that is not an IPv4 address with a port is logged and not used.
  explicit Driver(DriverSettings settings = {});

  // "mongo".
  std::string HostType() override;

  // Connects with the administrator map `admin` and creates the monitoring user (a fresh
  // password, the roles above given as {"role": ..., "db": "admin"}) in database admin, where it
  // logs in like every other user, whatever the map's "db". The result holds "user", "pass",
  // "host" and "port" of the new user and every other key of `admin` except its credentials and
  // the loop's bookkeeping ("root", "source", "source_db"), so it keeps the map's "db". Errors:
  // "error connecting to DB as admin in SetupUser: ...", "error generating user password in
  // SetupUser: ...", "error creating user in SetupUser: ...". The binding is not used.
  kit::Result<dbconn::Creds> SetupUser(const dbconn::Creds& admin,
                                       const std::string& binding) override;

  // Tries the candidates of `creds` (see the top of this file) until one connects. The
  // connection is a cmd::Database. The error is the first candidate's ("nothing to connect to:
  // ..." when there was no candidate), also when a later one connected; the map is the candidate
  // that connected.
  dbconn::TryResult TryConnecting(const dbconn::Creds& creds, const std::string& binding) override;

  // The candidate maps of `creds`, best first; the SRV path's errors.
  kit::Result<std::vector<dbconn::Creds>> Candidates(const dbconn::Creds& creds,
                                                     const std::string& binding);

  // One attempt with one candidate: makes the client, pings the server and returns the
  // database (the candidate's "db", written as "admin" into `candidate` when it had none).
  kit::Result<cmd::Database> GetDB(dbconn::Creds& candidate);

 private:
  std::shared_ptr<SrvResolver> srv_resolver_;
  std::shared_ptr<SrvResolver> fallback_resolver_;
  std::function<kit::Result<std::string>(size_t n)> generate_password_;
};

// The client settings of a candidate (host, port, credential, time-out, TLS as described at
// the top of this file); errors for a port that is not a number from 1 to 65535 and the TLS
// key file error of PrepareTls.
kit::Result<cmd::ClientSettings> ClientSettingsFor(const dbconn::Creds& candidate);

// A driver error as the runtime's pruning and failure line see it: a failed name look-up, a
// refused connection, another network failure, or anything else; its type named by kind.
dbconn::ConnError ToConnError(const kit::Error& err);

// After candidate `i` failed with `err`, strikes the later candidates it rules out: when no
// server was reachable, those with the same host and port (a failed name look-up included: the
// driver names the endpoint it could not reach); otherwise what dbconn::PruneEndpoints strikes.
void StrikeAfterFailure(std::vector<dbconn::Creds>& candidates, size_t i,
                        const dbconn::ConnError& err);

}  // namespace tq::connector

#endif  // TQ_MONGO_CONNECTOR_CONNECTOR_H_
