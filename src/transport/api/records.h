// The records that travel as JSON bodies and replies of the service API: events, check-ins,
// feature states, the configuration report, asserts, host tags, query digests and samples,
// host records and the reply wrappers.
//
// Each record's fields keep the order, the JSON keys and the "left out when empty" rules of the
// service's wire form; json.h writes and reads them. In memory:
//   - a list or map that the wire form writes as null when absent is a std::optional of the
//     container (nullopt writes null, an empty container [] or {}); a list or map that is left
//     out when empty is a plain container;
//   - a "text or absent" field is std::optional<std::string>;
//   - a byte list is a std::optional<std::string> of bytes: nullopt writes null, present bytes
//     base64 (an empty one "");
//   - raw JSON is a std::string holding the JSON text (empty = absent);
//   - "any value" is a nlohmann::json (null = absent).
//
// Plain values: no locks, copy freely. `Event` and `QuerySample` also travel outside the API
// (event channels and fault files; the sniffer link).
#ifndef TQ_TRANSPORT_API_RECORDS_H_
#define TQ_TRANSPORT_API_RECORDS_H_

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "foundation/ts/ts.h"

namespace tq::api {

// One event for the service; element of the event channels; content of a fault file.
struct Event {
  ts::Ts Start;
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;  // left out when empty
  std::string Group;     // an empty group is sent as "system" by the events endpoint
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;  // written as text
  std::string Message;
  std::string Meta;
  std::string Action;     // left out when empty
  uint32_t Alert = 0;     // left out when empty
  bool Internal = false;  // left out when empty
  bool Resolved = false;  // left out when empty
};

// State of one named task.
struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  ts::Ts Ts;
};

// Body of a check-in.
struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  ts::Ts Started;
  std::string Sha;
  ts::Ts Ts;
  std::optional<std::vector<AgentTaskStatus>> Tasks;
};

// State of one reported feature.
struct AgentFeature {
  std::string Name;
  std::string Description;
  std::string State;
  std::string Severity;
  std::string StateExtra;                         // "extra"
  std::map<std::string, std::string> Attributes;  // left out when empty
  ts::Ts Ts;
};

// One reported option.
struct ConfigElem {
  std::optional<std::string> Value;  // null when absent
  std::string Source;                // left out when empty
  bool Sensitive = false;            // left out when empty
};

// The configuration report: {"Elems": {name: element, ...}}.
struct ConfigData {
  std::optional<std::map<std::string, ConfigElem>> Elems;
};

// One assert about the monitored host.
struct Assert {
  uint64_t ID = 0;
  uint64_t Host = 0;
  uint32_t AssertType = 0;
  ts::Ts CheckTs;
  ts::Ts LastSeen;
  bool Passed = false;
  uint8_t Suppressed = 0;
  uint32_t UserSuppressed = 0;
  std::string Condition;
  std::string Message;
  std::string Severity;
  uint64_t ObjectsID = 0;  // left out when empty
  std::string Objects;     // raw JSON, left out when empty
};

// The API's host tag (not the query comment tag of the digester).
struct Tag {
  std::string Key;
  std::string Value;
};

// Body of a host-tag change.
struct TagsPayload {
  std::optional<std::vector<Tag>> Additions;
  std::optional<std::vector<std::string>> Removals;
};

// One query digest.
struct Query {
  uint64_t Id = 0;  // written as text
  ts::Ts Created;
  std::string Type;
  std::string Digest;
  std::optional<std::map<std::string, std::optional<std::vector<std::string>>>> Tags;
};

struct ExplainError {
  int64_t Code = 0;
  std::string CodeStr;
  std::string Message;
};

struct RuleResult {
  std::string Id;
  std::string Message;  // left out when empty
};

// One sampled execution of a query.
struct QuerySample {
  uint64_t Query = 0;  // written as text
  std::string Database;
  std::string User;
  std::string Origin;
  std::string ApplicationName;
  uint64_t Host = 0;
  ts::Ts Ts;
  double Latency = 0;
  std::optional<std::string> Text;  // bytes, written as base64
  bool Truncated = false;
  std::string SampleError;                             // left out when empty
  uint32_t SampleWarnings = 0;                         // left out when empty
  nlohmann::json Plan;                                 // left out when null
  std::optional<std::vector<RuleResult>> FailedRules;  // key "FailedRules"; null when absent
  std::optional<api::ExplainError> ExplainError;       // left out when absent
  std::string ConnectionId;                            // left out when empty
  std::map<std::string, std::string> Internal;         // bytes by name; never written or read
  std::string TextEmptyReason;                         // left out when empty

  // True when the text is whole, the sample is not faulty and there is a text.
  bool CanExplain() const { return !Truncated && SampleError.empty() && Text && !Text->empty(); }
};

// A host record of the service.
struct Host {
  uint64_t ID = 0;
  std::string UUID;
  ts::Ts Created;
  ts::Ts Updated;
  ts::Ts Deleted;
  ts::Ts LastSeen;
  uint64_t Parent = 0;
  uint64_t Cluster = 0;
  std::string Name;
  std::optional<std::string> DisplayName;  // left out when absent
  std::optional<std::vector<std::string>> Bindings;
  std::string Type;
  std::string Description;
  int64_t Status = 0;
  std::optional<std::vector<nlohmann::json>> Tags;
  std::string Os;
  std::string Arch;
  std::map<std::string, std::string> Options;      // left out when empty
  std::map<std::string, std::string> Credentials;  // left out when empty
  ts::Ts Discovered;
  bool Hidden = false;
  bool IsNameUnique = false;
};

// Reply wrapper of the host list.
struct hostList {
  std::optional<std::vector<Host>> Data;
};

// Records of endpoints that this program does not call.

struct Agent {
  std::string Agent;
  uint64_t OsHost = 0;
  uint64_t TargetHost = 0;
  std::string Version;
  std::string CurrentVersion;
  std::string CDNPath;
  std::string Checksum;
  std::string ChecksumSha256;
  bool AutoUpgrade = false;
  bool IsSupervisor = false;
  bool Running = false;
  bool Enabled = false;
  bool Active = false;
  bool NeedsRestart = false;
  int64_t CommandsPending = 0;
  std::string Status;
  ts::Ts LastSuccessTs;
  ts::Ts LastErrorTs;
  std::string LastErrorDesc;
  std::string LastErrorEvent;
  ts::Ts LastSeen;
  std::map<std::string, std::string> Config;  // left out when empty
};

struct agentList {
  std::optional<std::vector<api::Agent>> Data;
  int64_t Expires = 0;  // left out when empty
};

struct HostAgents {
  api::Host Host;
  std::optional<std::vector<api::Agent>> Agents;
};

struct HostAgentsRequest {
  uint64_t Parent = 0;  // left out when empty
  std::optional<std::vector<HostAgents>> Data;
};

struct Result {
  int64_t StatusCode = 0;
  std::string Description;  // left out when empty
};

struct HostAgentsResponse {
  std::optional<std::vector<HostAgents>> Data;
  std::optional<std::vector<Result>> Results;
};

struct Command {
  uint64_t Id = 0;
  std::string Command;
  std::string Result;
};

struct commandContainer {
  std::optional<std::vector<api::Command>> Data;
};

struct MetricPoint {
  uint32_t X = 0;
  double Y = 0;
};

struct MetricSeries {
  std::string Name;
  ts::Ts StartTs;
  std::optional<std::vector<MetricPoint>> Points;
};

struct HostMetrics {
  uint64_t Host = 0;
  std::optional<std::vector<MetricSeries>> Metrics;
};

struct DeadlockSample {
  uint64_t Query = 0;
  std::optional<std::string> Text;  // bytes, written as base64
};

struct Deadlock {
  uint64_t Id = 0;
  uint64_t Host = 0;
  ts::Ts Ts;
  std::string HostType;
  std::string DatabaseName;             // left out when empty
  std::string DatabaseVersion;          // left out when empty
  std::optional<std::string> Details;   // bytes, written as base64
  std::vector<uint64_t> Queries;        // left out when empty
  std::vector<DeadlockSample> Samples;  // left out when empty
};

// Sent as the query parameters "hostType", "dbName" and "dbVersion", not as JSON.
struct WaitTypeParams {
  std::string HostType;
  std::string DBName;
  std::string DBVersion;
};

struct WaitTypeExclusions {
  std::optional<std::vector<std::string>> Data;
};

// Never JSON: turned into query parameters by the samples listing.
struct SampleFilter {
  uint64_t Query = 0;
  std::vector<uint64_t> Hosts;
  uint64_t From = 0;
  uint64_t Until = 0;
  bool NestText = false;
  uint64_t Limit = 0;
};

struct HostID {
  int64_t ID = 0;
  std::string Hash;
  uint32_t Env = 0;
};

}  // namespace tq::api

#endif  // TQ_TRANSPORT_API_RECORDS_H_
