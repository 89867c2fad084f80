// The database connection loop: finds credentials, optionally turns administrator credentials
// into a dedicated monitoring user, and asks a database-specific connector to open the
// connection, pass after pass, until it succeeds, is told to stop, or gives up.
//
// Credentials come from, in order of precedence: the credentials file (credsfile.h), the
// service API's per-host credential store, and a base map from the caller. Progress shows as
// the check-in task "connectToDB", the feature "DB Connection" and connection asserts
// ("agent.db.connection") posted to the API. A credentials map reaches the log only masked.
//
// A credentials file that cannot be used (missing, unreadable, not JSON, a value of the wrong
// type) is logged at WARN, naming the file and the cause, and again while it stays so through
// the back-off logger (prof::expLoggerState: at once, then after 2, 4, 8, ... s). The loop reads
// it again before each further attempt (with "fetch-config" on, after each wait for the API) and
// logs once at INFO when it can be used again. A file that can be used is read once per call and
// adds no line of its own (but the warning of a mode that lets others read it).
//
//   dbconn::ConnectSettings settings{.credentials_file = ..., .binding = ..., .host_id = id,
//                                    .client = api_client, .db_connection_feature = setter};
//   dbconn::ConnectResult r = dbconn::ConnectToDB(mongo_connector, {}, stop, settings);
//   if (!r.conn.has_value()) return;   // stopped: nothing to use
//
// Thread-safety: ConnectToDB blocks its caller (in the waits between API polls and inside the
// connector); any number of calls may run at once. The stop signal is watched during the waits
// only.
#ifndef TQ_RUNTIME_DBCONN_CONNECT_H_
#define TQ_RUNTIME_DBCONN_CONNECT_H_

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/uptime/uptime.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "kit/signal.h"
#include "runtime/dbconn/creds.h"
#include "transport/api/client.h"

namespace tq::dbconn {

// An open connection, of whatever type the connector uses; handed through unchanged. A value
// is present exactly when connecting succeeded.
using Connection = std::any;

// What TryConnecting gives: on success the connection and the candidate map that worked (and
// the first candidate's error, if it failed); on failure no connection, the first candidate's
// error and no map; with no candidates at all nothing.
struct TryResult {
  Connection conn;
  std::optional<kit::Error> error;
  std::optional<Creds> creds;
};

// What the loop needs of a database product.
class Connector {
 public:
  virtual ~Connector() = default;
  // The database type name: the API's credential type and the "%t" of the credentials path.
  virtual std::string HostType() = 0;
  // Creates a monitoring user with the administrator credentials `admin`; a map to connect as
  // that user.
  virtual kit::Result<Creds> SetupUser(const Creds& admin, const std::string& binding) = 0;
  // Tries to connect, possibly through many variations of `creds`.
  virtual TryResult TryConnecting(const Creds& creds, const std::string& binding) = 0;
};

// The wait before API poll number `attempt`: 5, 10, 30, 61 s for 0 to 3, 61 s beyond, 0 before
// the first poll (negative numbers).
kit::Duration NextRetryDelay(int attempt);

// The states the loop gives the feature "DB Connection", as the feature registry numbers them.
inline constexpr int kFeatureStateOk = 6;
inline constexpr int kFeatureStateSetupRequired = 7;
inline constexpr int kFeatureSeverityDefault = 0;
inline constexpr int kFeatureSeverityError = 3;
inline constexpr std::string_view kFeatureSetupRequiredText =
    "Can't connect to DB; check credentials";

// Sets the feature "DB Connection" (its SetStateExtra): state, severity, extra text.
using FeatureSetter = std::function<void(int state, int severity, std::string_view extra)>;

// Sends a check-in for `host` on a task of its own.
void StartCheckin(uint64_t host);

// Where the loop's options come from: each field is fed by the agent option named beside it.
struct ConnectSettings {
  std::string credentials_file;  // "credentials-file", "%h" and "%t" already replaced
  std::string binding;           // "binding", as normalised at start-up
  bool fetch_config = true;      // "fetch-config"
  uint64_t host_id = 0;          // "host-id"
  // The agent's API client. REQUIRES: set.
  std::shared_ptr<api::Client> client;
  // The feature "DB Connection" (registered by the feature set-up); empty: not reported.
  FeatureSetter db_connection_feature;
  // The process uptime in seconds (gates the early failure asserts).
  std::function<int32_t()> uptime = uptime::GetUptimeSeconds;
  // The clock of the waits and of the error logger's repeat interval.
  kit::Clock* clock = &kit::RealClock();
  // Starts the one check-in after the first connection of the process, without blocking (the
  // default sends it on a task of its own).
  std::function<void(uint64_t host)> start_checkin = StartCheckin;
};

// On success the connector's connection and the map that worked; after a stop neither.
struct ConnectResult {
  Connection conn;
  std::optional<Creds> creds;
};

// Connects (see the top of this file). `base` is used only when neither the file nor the API
// gives credentials; `stop` ends the call during a wait. With "fetch-config" off, a failed
// connection ends the process with status 2: the line shows the credentials as MaskedDSN does
// and the cause, the error of the credentials file when it could not be used, else the
// connector's; it never returns after giving up.
ConnectResult ConnectToDB(Connector& connector, const Creds& base, kit::Signal& stop,
                          const ConnectSettings& settings);

namespace detail {

// Forgets the calls made so far: the next call is the first again. For tests.
void ResetCallsForTesting();

}  // namespace detail

}  // namespace tq::dbconn

#endif  // TQ_RUNTIME_DBCONN_CONNECT_H_
