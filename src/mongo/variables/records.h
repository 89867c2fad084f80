// The server's self-description as the variables poller reads it: the replies of buildInfo,
// getCmdLineOpts, profile -1, replSetGetStatus and replSetGetConfig decoded into records, and
// each record written into a flat map of text keys to text values (`LoadToMap`).
//
// Decoding is lenient, field by field (see mongo/cmd/document.h): a field of another type than
// declared reads as its zero value (numbers are coerced: a priority of 0.5 reads as 0), and the
// rest of the reply still counts. A map or list field keeps the difference between absent
// (std::nullopt; written as null in the JSON renderings) and present but empty.
//
// Map values:
//   - integers in decimal; booleans "true"/"false"; floats in Go's default form (shortest
//     round-trip digits, exponent form when the decimal exponent is below -4 or at least 6:
//     "1e+06", "0.5", "27017");
//   - the replica-set status and configuration as compact JSON (see ReplSetStatusJSON and
//     ReplSetConfigJSON), map entries in key order, '<', '>' and '&' escaped as \u003c ...
//
// Thread-safety: records are values; all functions are pure except the member checks of
// ReplSetConfig::LoadToMap, which ask the given resolver.
#ifndef TQ_MONGO_VARIABLES_RECORDS_H_
#define TQ_MONGO_VARIABLES_RECORDS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/clock.h"
#include "kit/error.h"
#include "mongo/cmd/document.h"

namespace tq::variables {

class Resolver;

// Host variables and replica-set variables: key to value.
using Vars = std::map<std::string, std::string>;

// Reply of {buildInfo: 1}. Recent servers nest the OpenSSL version and the flags elsewhere, so
// those fields are often empty; that is what they report.
struct BuildInfo {
  std::string version;
  std::string git_version;       // gitVersion
  std::string open_ssl_version;  // OpenSSLVersion
  std::string sys_info;          // sysInfo
  std::string loader_flags;      // loaderFlags
  std::string compiler_flags;    // compilerFlags
  std::string allocator;
  std::vector<int64_t> version_array;  // versionArray (decoded, not written)
  std::string javascript_engine;       // javascriptEngine
  int64_t bits = 0;
  bool debug = false;
  int64_t max_bson_object_size = 0;  // maxBsonObjectSize
  int64_t ok = 0;

  // version, git_version, open_ssl_version, sys_info, loader_flags, compiler_flags, allocator,
  // javascript_engine, bits, max_bson_object_size, debug.
  void LoadToMap(Vars& m) const;
};
kit::Status DecodeBson(const cmd::DocView& reply, BuildInfo* out);

// Reply of {getCmdLineOpts: 1}.
struct CmdLineOpts {
  std::vector<std::string> argv;
  cmd::Document parsed;  // the server's parsed options; empty when absent or not a document
  int64_t ok = 0;

  // opts_cmdline_count, opts_cmdline_<i> for each argument, then `parsed` flattened under
  // "opts_parsed" (addOptions).
  void LoadToMap(Vars& m) const;
};
kit::Status DecodeBson(const cmd::DocView& reply, CmdLineOpts* out);

// Reply of {profile: -1}.
struct ProfilingStatus {
  int64_t slowms = 0;
  double sample_rate = 0;  // sampleRate
  int64_t was = 0;
  int64_t ok = 0;

  // profiler_slow_query_ms, profiler_level and profiler_sample_rate: "0" when the rate is below
  // 0, "1" when it is exactly 0 or at least 1, else the rate with three decimals.
  void LoadToMap(Vars& m) const;
};
// Fills only the fields the reply has (a caller's start values stay for absent keys).
kit::Status DecodeBson(const cmd::DocView& reply, ProfilingStatus* out);

struct ReplSetStatusMember {
  int64_t id = 0;  // _id
  std::string name;
  int64_t health = 0;
  int64_t state = 0;      // 1 is PRIMARY
  std::string state_str;  // stateStr
  int64_t uptime = 0;
  bool self = false;
};

// Reply of {replSetGetStatus: 1}.
struct ReplSetStatus {
  std::string set;
  std::optional<kit::WallTime> date;
  int64_t my_state = 0;  // myState
  int64_t term = 0;
  int64_t heartbeat_interval_millis = 0;  // heartbeatIntervalMillis
  std::optional<std::vector<ReplSetStatusMember>> members;
  int64_t ok = 0;

  // repl_set_status (unless the rendering fails: WARN "error marshaling replica set status:"),
  // then repl_set_name.
  void LoadToMap(Vars& m) const;
};
kit::Status DecodeBson(const cmd::DocView& reply, ReplSetStatus* out);

struct ReplSetConfigMember {
  int64_t id = 0;  // _id
  std::string host;
  bool arbiter_only = false;   // arbiterOnly
  bool build_indexes = false;  // buildIndexes
  bool hidden = false;
  int64_t priority = 0;
  std::optional<cmd::Document> tags;
  int64_t slave_delay = 0;  // slaveDelay
  int64_t votes = 0;
};

struct ReplSetConfigSettings {
  bool chaining_allowed = false;                         // chainingAllowed
  int64_t heartbeat_interval_millis = 0;                 // heartbeatIntervalMillis
  int64_t heartbeat_timeout_secs = 0;                    // heartbeatTimeoutSecs
  int64_t election_timeout_millis = 0;                   // electionTimeoutMillis
  int64_t catch_up_timeout_millis = 0;                   // catchUpTimeoutMillis
  std::optional<cmd::Document> get_last_error_modes;     // getLastErrorModes
  std::optional<cmd::Document> get_last_error_defaults;  // getLastErrorDefaults
  std::string replica_set_id;                            // replicaSetId (ObjectId as hex)
};

// The `config` part of the reply of {replSetGetConfig: 1}.
struct ReplSetConfig {
  std::string id;  // _id
  int64_t version = 0;
  int64_t protocol_version = 0;                         // protocolVersion
  bool write_concern_majority_journal_default = false;  // writeConcernMajorityJournalDefault
  bool configsvr = false;
  std::optional<std::vector<ReplSetConfigMember>> members;
  ReplSetConfigSettings settings;

  // repl_set_members_count, repl_set_config (unless the rendering fails: WARN "error marshaling
  // replica set config:"), then per member "repl_set_member_<_id>_is_cname": whether the host
  // part of its `host` is a DNS alias (isCNAME with `resolver`). A member whose host does not
  // split (WARN "error parsing member.Host: ...") or whose check fails (DEBUG "error checking
  // if cname: ...") gets no key.
  void LoadToMap(Vars& m, Resolver& resolver) const;
};

// The reply of {replSetGetConfig: 1}: the configuration and the reply's own ok.
struct ReplSetConfigReply {
  ReplSetConfig config;
  int64_t ok = 0;
};
kit::Status DecodeBson(const cmd::DocView& reply, ReplSetConfigReply* out);

// Compact JSON of the status: set, myState, term, heartbeatIntervalMillis, members (_id, name,
// health, state, stateStr, self), ok; the date and the members' uptime are left out.
kit::Result<std::string> ReplSetStatusJSON(const ReplSetStatus& status);
// Compact JSON of the configuration, every field in declaration order under its BSON key,
// except the settings, which go under "Settings".
kit::Result<std::string> ReplSetConfigJSON(const ReplSetConfig& config);

// The generic flattener: writes `value` into `m` under `prefix` and returns the number of keys
// written.
//   - document: each entry under prefix + "_" + its name (an empty document writes nothing);
//   - array: each element under prefix + "_" + its index; when anything was written, also
//     prefix + "_count" with the number of elements (counted in the result);
//   - boolean, integer, float, text: one key with the value's text;
//   - ObjectId as 24 hex digits, decimal128 as its decimal text, date-time as RFC 3339 in UTC
//     with milliseconds, timestamp as "Timestamp(t, i)", regular expression as "/re/flags",
//     binary data as base64, symbol and code as their text;
//   - null, undefined, min and max keys and the remaining legacy types: nothing.
// Nesting deeper than 100 levels is not followed.
int addOptions(const cmd::Value& value, const std::string& prefix, Vars& m);
// The same for a whole document.
int addOptions(const cmd::DocView& doc, const std::string& prefix, Vars& m);

}  // namespace tq::variables

#endif  // TQ_MONGO_VARIABLES_RECORDS_H_
