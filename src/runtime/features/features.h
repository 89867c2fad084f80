// Feature states: per capability of the agent ("DB Connection", "Query Samples", ...) a state out
// of nine, a severity, an explanatory text and free-form attributes, reported to the service.
//
// Parts of the agent register their features once and set states as things happen:
//
//   std::shared_ptr<features::Feature> db = features::Register("DB Connection", "DB Connection");
//   db->SetState(features::ServiceState::kInitializing);
//   ...
//   db->SetStateExtra(ServiceState::kTemporaryFailure, ServiceStateSeverity::kDefault, "timeout");
//
// State rule (every SetState*): Uninitialized cannot be set, and a state outside 2..9 or a
// severity above 3 panics with "invalid state". Ok is replaced by the feature's Ok override when
// there is one. Severity 0 means the state's default (info for states 1-6, warn for 7-8, error
// for 9). The extra text is stored only when the state or the severity changes (an Ok state
// always stores an empty one); only such a change, a new attribute value or a registration
// marks the registry as changed.
//
// `SendLoop` publishes the whole list to the API when something changed: the first report at
// the first tick 15 s after the start, then at most one report per 15 s while changes keep
// coming; after a quiet spell a change goes out 3 s after the first tick that sees it, so that
// changes close together share a report; a failed report is retried 37 s later with the full
// list.
//
// Thread-safety: one process-wide mutex guards the registry, every feature and the changed
// mark; every operation may be called from any task. The report loop copies what it sends under
// the mutex and calls the API without it. Lock order: a check-in State's mutex before this
// mutex (MirrorCheckin's callbacks run with their State locked); nothing here calls a check-in
// State while holding this mutex.
#ifndef TQ_RUNTIME_FEATURES_FEATURES_H_
#define TQ_RUNTIME_FEATURES_FEATURES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/polytick/ticker.h"
#include "kit/clock.h"
#include "kit/coro.h"
#include "kit/executor.h"
#include "transport/api/client.h"
#include "transport/api/records.h"
#include "transport/checkin/checkin.h"

namespace tq::features {

enum class ServiceState : uint8_t {
  kUninitialized = 1,
  kUnsupported = 2,
  kDisabled = 3,
  kInitializing = 4,
  kCancelled = 5,
  kOk = 6,
  kSetupRequired = 7,
  kTemporaryFailure = 8,
  kFailed = 9,
};

enum class ServiceStateSeverity : uint8_t {
  kDefault = 0,  // when setting a state: the state's default severity
  kInfo = 1,
  kWarn = 2,
  kError = 3,
};

// "Uninitialized" ... "Failed"; "?" for any other value.
std::string_view String(ServiceState state);
// "info", "warn", "error"; "?" for any other value, 0 included.
std::string_view String(ServiceStateSeverity severity);
// The severity a state gets when it is set with severity 0 (kDefault for a value outside 1..9).
ServiceStateSeverity DefaultSeverity(ServiceState state);

// A registered feature. Handles stay valid for the life of the process; after the name is
// registered again, they change a feature that is no longer reported.
class Feature {
 public:
  virtual ~Feature() = default;

  // From now on sets the feature from each status `state` records (its one subscriber slot):
  // "OK" Ok; "Started" Initializing; "ExitedOK" Cancelled; "Exited", "ExitedWarn" Failed; "Warn",
  // "Error" TemporaryFailure; "Timeout" TemporaryFailure with "timeout"; "Unfinished"
  // TemporaryFailure with "incorrect or missing db credentials"; any other status is logged
  // ("MirrorCheckin: unknown checkin state", WARN) and changes nothing.
  virtual void MirrorCheckin(const std::shared_ptr<checkin::State>& state) = 0;
  // What later settings of Ok record instead; state Uninitialized removes the replacement. A
  // state outside 1..9 or a severity above 3 panics with "invalid state". Marks nothing changed.
  virtual void OverrideOkState(ServiceState state, ServiceStateSeverity severity,
                               std::string_view extra) = 0;
  // Stores an attribute; an empty key panics with "blank attributes not allowed". Setting the
  // value already stored does nothing.
  virtual void SetAttribute(std::string_view key, std::string_view value) = 0;
  // SetStateExtra with the default severity and no extra text.
  virtual void SetState(ServiceState state) = 0;
  // The state rule (see the top of this file).
  virtual void SetStateExtra(ServiceState state, ServiceStateSeverity severity,
                             std::string_view extra) = 0;
  // SetStateExtra only when the current state is `expected`.
  virtual void SetStateIf(ServiceState expected, ServiceState state, ServiceStateSeverity severity,
                          std::string_view extra) = 0;
  // SetStateExtra only when the current state is not `excluded`.
  virtual void SetStateIfNot(ServiceState excluded, ServiceState state,
                             ServiceStateSeverity severity, std::string_view extra) = 0;
};

// A new feature, Uninitialized with severity 0, stored under `name` in place of any earlier
// feature of that name; marks the registry changed.
std::shared_ptr<Feature> Register(std::string_view name, std::string_view description);

// Every registered feature as the report shows it, in name order.
std::vector<api::AgentFeature> Snapshot();

// Where the reports go.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual api::Outcome PublishFeatures(uint64_t host, std::string_view agent,
                                       const std::vector<api::AgentFeature>& features) = 0;
};

// The API client's Agents service as an ApiClient.
std::unique_ptr<ApiClient> AgentsApi(std::shared_ptr<api::Client> client);

// The report loop (see the top of this file), on the times the ticks carry; reports go to
// `client` (none: they are only logged). Logs "features.SendLoop: <list>" when every feature
// differs from the last report, else "features.SendLoop changed: <those that differ>", and
// "SendLoop error: <error>" (WARN) when a report fails. Returns when `ticks` is closed.
void SendLoop(std::string_view agent, uint64_t host, ApiClient* client, polytick::TickChan& ticks);
// The same loop as a coroutine task (for an executor); `client` and `ticks` must outlive it.
kit::Coro<> SendLoopTask(std::string agent, uint64_t host, ApiClient* client,
                         polytick::TickChan& ticks);

// The option values and start-up facts InitFeatures reads.
struct InitOptions {
  bool disable_sampling = false;        // option disable-sampling
  bool dyn_sample_text = false;         // option dyn-sample-text (always off after start-up)
  bool disable_sampling_text = false;   // option disable-sampling-text
  bool comment_mode = false;            // the start-up's comment mode
  bool security_gateway = false;        // whether a security-gateway client exists
  std::string program_name;             // the agent name of the reports
  uint64_t host_id = 0;                 // option host-id
  std::shared_ptr<api::Client> client;  // none: reports are only logged
};

// The runtime's own features.
struct RuntimeFeatures {
  std::shared_ptr<Feature> db_connection;  // "DB Connection", driven by the connection loop
  std::shared_ptr<Feature> query_samples;  // "Query Samples"
};

// Registers "DB Connection" (Initializing) and "Query Samples" (Disabled when sampling is off
// and dyn-sample-text too, else Initializing; attributes "default", "dyn" and "sdv"). With a
// ticker, subscribes "FeatureSendLoop" to it and starts SendLoop on that subscription under the
// panic-tolerant runner (with the agent's run options), as a task of `executor` or, without one,
// on a thread of its own; the subscription ends when the loop does.
RuntimeFeatures InitFeatures(const InitOptions& options, polytick::Ticker* ticker,
                             kit::Executor* executor = nullptr);

// The clock of the time stamps and of the loop's start (nullptr: the real clock). For tests;
// the clock must outlive its use.
void SetClock(kit::Clock* clock);

// Forgets every feature and the changed mark. For tests, while no other task uses the package.
void ResetForTesting();

}  // namespace tq::features

#endif  // TQ_RUNTIME_FEATURES_FEATURES_H_
