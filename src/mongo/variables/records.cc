/*
 * Turns the server's replies into records and the records into flat text variables. A DecodeBson
 * overload fills a record and reports success whatever fields are missing; the record's LoadToMap
 * then adds keys to a map it does not clear, so several records can share one. The command-line
 * options go through a recursive flattener and the replica-set records through a JSON writer, both
 * with the same depth limit and the same text for the less common BSON types. Only the replica-set
 * configuration needs outside help, a resolver for the check of member hosts.
 */
#include "mongo/variables/records.h"

#include <bson/bson.h>
#include <fmt/format.h>

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/log/log.h"
#include "kit/gotext.h"
#include "kit/json_writer.h"
#include "mongo/variables/dns.h"
#include "transport/xnet/ip.h"

namespace tq::variables {
namespace {

// Deepest nesting followed by the flattener and the JSON renderings.
constexpr int kMaxDepth = 100;

std::string BoolText(bool b) { return b ? "true" : "false"; }

// The sub-document at `key` when the reply has one there.
std::optional<cmd::Document> DocAt(const cmd::DocView& doc, std::string_view key) {
  // A field of another type counts as absent. An empty document does not: it comes back present
  // and empty, and the JSON shows it as {} instead of null.
  std::optional<cmd::Value> v = doc.Get(key);
  if (!v || !v->IsDocument()) return std::nullopt;
  return v->Doc().Copy();
}

// The elements of the array at `key`; none when absent or not an array.
std::optional<std::vector<cmd::Value>> ArrayAt(const cmd::DocView& doc, std::string_view key) {
  std::optional<cmd::Value> v = doc.Get(key);
  if (!v || !v->IsArray()) return std::nullopt;
  // BSON stores an array as a document whose keys are the indexes, so the elements are read
  // through Doc().
  return v->Doc().Elements();
}

// RFC 3339 in UTC with milliseconds: "2020-10-02T08:07:22.162Z".
std::string DateText(int64_t millis) {
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder and must
  // borrow a second: -1 gives secs 0 and ms -1, then ms 999 and secs -1, printed as
  // 1969-12-31T23:59:59.999Z.
  int64_t secs = millis / 1000;
  int64_t ms = millis % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// The text of a BSON value that is neither a document, an array, a number, a boolean nor a
// UTF-8 text; none for the types that have no sensible text.
std::optional<std::string> OtherText(const cmd::Value& v) {
  const bson_iter_t& it = v.iter();
  switch (v.type()) {
    case BSON_TYPE_OID:
    case BSON_TYPE_DECIMAL128:
    case BSON_TYPE_SYMBOL:
      return v.String();
    case BSON_TYPE_DATE_TIME:
      return DateText(bson_iter_date_time(&it));
    case BSON_TYPE_TIMESTAMP: {
      cmd::Timestamp ts = v.Ts();
      return fmt::format("Timestamp({}, {})", ts.t, ts.i);
    }
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* re = bson_iter_regex(&it, &options);
      // A null C string must not reach fmt, so it becomes empty text. Pattern ^a with option i
      // gives /^a/i.
      return fmt::format("/{}/{}", re != nullptr ? re : "", options != nullptr ? options : "");
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(&it, &subtype, &len, &data);
      std::string out;
      // Only the bytes are kept, not the subtype: 01 02 becomes AQI= whatever the subtype.
      kit::AppendBase64(out, std::string_view(reinterpret_cast<const char*>(data), len));
      return out;
    }
    case BSON_TYPE_CODE: {
      uint32_t len = 0;
      const char* code = bson_iter_code(&it, &len);
      return std::string(code, len);
    }
    default:
      // The two callers treat none differently: the flattener writes no key, the JSON writer a
      // null.
      return std::nullopt;
  }
}

// Declared ahead because documents and values recurse into each other. The depth is that of the
// value itself, with the root at 0; the result adds up the writes for it and everything under it.
int AddOptionsAt(const cmd::Value& value, const std::string& prefix, Vars& m, int depth);

int AddDocumentAt(const cmd::DocView& doc, const std::string& prefix, Vars& m, int depth) {
  int n = 0;
  for (const cmd::Value& e : doc.Elements()) {
    n += AddOptionsAt(e, prefix + "_" + std::string(e.key()), m, depth + 1);
  }
  return n;
}

int AddOptionsAt(const cmd::Value& value, const std::string& prefix, Vars& m, int depth) {
  switch (value.type()) {
    case BSON_TYPE_DOCUMENT:
      // A container at depth 100 is skipped while a scalar at that depth is still written, so the
      // deepest containers followed are at depth 99.
      if (depth >= kMaxDepth) return 0;
      return AddDocumentAt(value.Doc(), prefix, m, depth);
    case BSON_TYPE_ARRAY: {
      if (depth >= kMaxDepth) return 0;
      std::vector<cmd::Value> items = value.Doc().Elements();
      int n = 0;
      for (size_t i = 0; i < items.size(); ++i) {
        n += AddOptionsAt(items[i], prefix + "_" + std::to_string(i), m, depth + 1);
      }
      // n counts the writes under the array, not its length. [[], {}, null] has n 0 and gets no
      // count key; [null, "a"] has n 1, writes a count of 2 and returns 2, one for the element and
      // one for the count key.
      if (n < 1) return 0;
      m[prefix + "_count"] = std::to_string(items.size());
      return n + 1;
    }
    case BSON_TYPE_BOOL:
      m[prefix] = BoolText(value.Bool());
      return 1;
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
      // Both widths go through Int64, so 9007199254740993 keeps its last digit, which a double
      // would lose.
      m[prefix] = std::to_string(value.Int64());
      return 1;
    case BSON_TYPE_DOUBLE:
      m[prefix] = kit::FormatFloatV(value.Double());
      return 1;
    case BSON_TYPE_UTF8:
      m[prefix] = value.String();
      return 1;
    default:
      if (std::optional<std::string> text = OtherText(value)) {
        m[prefix] = std::move(*text);
        return 1;
      }
      return 0;
  }
}

// ---- JSON

void WriteAny(kit::JsonWriter& w, const cmd::Value& v, int depth);

// A document as a map: entries in key order (of repeated keys the last counts).
void WriteMap(kit::JsonWriter& w, const cmd::DocView& doc, int depth) {
  // Sorting makes the text independent of the order in which the server sent the entries.
  // insert_or_assign replaces an earlier value, where plain insert would keep it.
  std::map<std::string, cmd::Value, std::less<>> entries;
  for (const cmd::Value& e : doc.Elements()) entries.insert_or_assign(std::string(e.key()), e);
  w.BeginObject();
  for (const auto& [key, value] : entries) {
    w.Key(key);
    WriteAny(w, value, depth + 1);
  }
  w.EndObject();
}

// Writes one JSON value on every path. The caller has already written a key or opened an array, so
// a value that lies too deep or has no text becomes null here, where the flattener would skip it.
void WriteAny(kit::JsonWriter& w, const cmd::Value& v, int depth) {
  switch (v.type()) {
    case BSON_TYPE_DOCUMENT:
      if (depth >= kMaxDepth) {
        w.Null();
      } else {
        WriteMap(w, v.Doc(), depth);
      }
      return;
    case BSON_TYPE_ARRAY:
      if (depth >= kMaxDepth) {
        w.Null();
        return;
      }
      w.BeginArray();
      for (const cmd::Value& e : v.Doc().Elements()) WriteAny(w, e, depth + 1);
      w.EndArray();
      return;
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
      w.Int(v.Int64());
      return;
    case BSON_TYPE_DOUBLE:
      w.Float(v.Double());
      return;
    case BSON_TYPE_BOOL:
      w.Bool(v.Bool());
      return;
    case BSON_TYPE_UTF8:
      w.String(v.String());
      return;
    default:
      if (std::optional<std::string> text = OtherText(v)) {
        w.String(*text);
      } else {
        w.Null();
      }
  }
}

// An optional map: null when absent.
void WriteOptionalMap(kit::JsonWriter& w, const std::optional<cmd::Document>& doc) {
  if (doc) {
    // The map itself is at depth 1, so its entries are at 2 and containers that reach depth 100
    // become null.
    WriteMap(w, doc->view(), 1);
  } else {
    w.Null();
  }
}

// The finished text; values without a JSON form (NaN, infinities) are left out with a WARN
// line naming where they were.
kit::Result<std::string> Finish(kit::JsonWriter&& w, std::string_view what) {
  // The dropped list must be read before the last line, which gives the writer up to get its text.
  // A dropped value is logged and does not by itself make the result an error.
  for (const kit::JsonWriter::Dropped& d : w.dropped()) {
    log::Warnf("{}: {} at {} left out", what, d.value, d.path);
  }
  return std::move(w).Finish();
}

}  // namespace

// ---- decoding

kit::Status DecodeBson(const cmd::DocView& reply, BuildInfo* out) {
  // Each field is assigned whether or not the reply has it, so a record decoded into twice keeps
  // nothing from the first reply.
  out->version = reply.String("version");
  out->git_version = reply.String("gitVersion");
  out->open_ssl_version = reply.String("OpenSSLVersion");
  out->sys_info = reply.String("sysInfo");
  out->loader_flags = reply.String("loaderFlags");
  out->compiler_flags = reply.String("compilerFlags");
  out->allocator = reply.String("allocator");
  // The loop appends, so the list has to be emptied first.
  out->version_array.clear();
  if (auto items = ArrayAt(reply, "versionArray")) {
    for (const cmd::Value& v : *items) out->version_array.push_back(v.Int64());
  }
  out->javascript_engine = reply.String("javascriptEngine");
  out->bits = reply.Int64("bits");
  out->debug = reply.Bool("debug");
  out->max_bson_object_size = reply.Int64("maxBsonObjectSize");
  out->ok = reply.Int64("ok");
  return kit::Ok();
}

kit::Status DecodeBson(const cmd::DocView& reply, CmdLineOpts* out) {
  // An absent argv and an empty one both end as an empty list, unlike the replica-set member
  // lists, which keep the two apart.
  out->argv.clear();
  if (auto items = ArrayAt(reply, "argv")) {
    for (const cmd::Value& v : *items) out->argv.push_back(v.String());
  }
  // The sub-document is copied out, so LoadToMap can flatten it after the reply is gone.
  out->parsed = DocAt(reply, "parsed").value_or(cmd::Document());
  out->ok = reply.Int64("ok");
  return kit::Ok();
}

kit::Status DecodeBson(const cmd::DocView& reply, ProfilingStatus* out) {
  // The other decoders overwrite every field; this one tests each key first. A caller can thus
  // tell a missing field from a reported 0: slowms set to -1 beforehand stays -1 when the reply
  // lacks it.
  if (reply.Has("slowms")) out->slowms = reply.Int64("slowms");
  if (reply.Has("sampleRate")) out->sample_rate = reply.Double("sampleRate");
  if (reply.Has("was")) out->was = reply.Int64("was");
  if (reply.Has("ok")) out->ok = reply.Int64("ok");
  return kit::Ok();
}

kit::Status DecodeBson(const cmd::DocView& reply, ReplSetStatus* out) {
  out->set = reply.String("set");
  // Cleared first because the next line assigns only when the reply has a date.
  out->date.reset();
  if (std::optional<cmd::Value> d = reply.Get("date")) out->date = d->Time();
  out->my_state = reply.Int64("myState");
  out->term = reply.Int64("term");
  out->heartbeat_interval_millis = reply.Int64("heartbeatIntervalMillis");
  out->members.reset();
  if (auto items = ArrayAt(reply, "members")) {
    // Created before the loop so that an empty array gives a present, empty list, rendered as [],
    // while a missing one stays nullopt and is rendered as null.
    out->members.emplace();
    for (const cmd::Value& v : *items) {
      ReplSetStatusMember member;
      const cmd::DocView d = v.Doc();
      member.id = d.Int64("_id");
      member.name = d.String("name");
      member.health = d.Int64("health");
      member.state = d.Int64("state");
      member.state_str = d.String("stateStr");
      member.uptime = d.Int64("uptime");
      member.self = d.Bool("self");
      out->members->push_back(std::move(member));
    }
  }
  out->ok = reply.Int64("ok");
  return kit::Ok();
}

kit::Status DecodeBson(const cmd::DocView& reply, ReplSetConfigReply* out) {
  const cmd::DocView c = reply.Doc("config");
  ReplSetConfig& cfg = out->config;
  // Starting from a fresh record also clears the optional member list, which is set below only
  // when the reply has one.
  cfg = ReplSetConfig();
  cfg.id = c.String("_id");
  cfg.version = c.Int64("version");
  cfg.protocol_version = c.Int64("protocolVersion");
  cfg.write_concern_majority_journal_default = c.Bool("writeConcernMajorityJournalDefault");
  cfg.configsvr = c.Bool("configsvr");
  if (auto items = ArrayAt(c, "members")) {
    cfg.members.emplace();
    for (const cmd::Value& v : *items) {
      ReplSetConfigMember member;
      const cmd::DocView d = v.Doc();
      member.id = d.Int64("_id");
      member.host = d.String("host");
      member.arbiter_only = d.Bool("arbiterOnly");
      member.build_indexes = d.Bool("buildIndexes");
      member.hidden = d.Bool("hidden");
      member.priority = d.Int64("priority");
      // Tag names are free-form in MongoDB, so the map is kept whole and rendered entry by entry.
      member.tags = DocAt(d, "tags");
      member.slave_delay = d.Int64("slaveDelay");
      member.votes = d.Int64("votes");
      cfg.members->push_back(std::move(member));
    }
  }
  const cmd::DocView s = c.Doc("settings");
  ReplSetConfigSettings& st = cfg.settings;
  st.chaining_allowed = s.Bool("chainingAllowed");
  st.heartbeat_interval_millis = s.Int64("heartbeatIntervalMillis");
  st.heartbeat_timeout_secs = s.Int64("heartbeatTimeoutSecs");
  st.election_timeout_millis = s.Int64("electionTimeoutMillis");
  st.catch_up_timeout_millis = s.Int64("catchUpTimeoutMillis");
  st.get_last_error_modes = DocAt(s, "getLastErrorModes");
  st.get_last_error_defaults = DocAt(s, "getLastErrorDefaults");
  st.replica_set_id = s.String("replicaSetId");
  // ok belongs to the reply itself, next to config, so it is read from the outer view.
  out->ok = reply.Int64("ok");
  return kit::Ok();
}

// ---- maps

void BuildInfo::LoadToMap(Vars& m) const {
  m["version"] = version;
  m["git_version"] = git_version;
  m["open_ssl_version"] = open_ssl_version;
  m["sys_info"] = sys_info;
  m["loader_flags"] = loader_flags;
  m["compiler_flags"] = compiler_flags;
  m["allocator"] = allocator;
  m["javascript_engine"] = javascript_engine;
  m["bits"] = std::to_string(bits);
  m["max_bson_object_size"] = std::to_string(max_bson_object_size);
  m["debug"] = BoolText(debug);
}

void CmdLineOpts::LoadToMap(Vars& m) const {
  // Written even for an empty argv, as 0, whereas the flattener gives an empty array no count.
  m["opts_cmdline_count"] = std::to_string(argv.size());
  for (size_t i = 0; i < argv.size(); ++i) m["opts_cmdline_" + std::to_string(i)] = argv[i];
  // The prefix has no trailing underscore because the flattener puts one before each name: config
  // becomes opts_parsed_config.
  addOptions(parsed.view(), "opts_parsed", m);
}

void ProfilingStatus::LoadToMap(Vars& m) const {
  m["profiler_slow_query_ms"] = std::to_string(slowms);
  m["profiler_level"] = std::to_string(was);
  std::string rate;
  // Zero is written as 1, so a reply without sampleRate, which leaves the record's initial 0, also
  // reads as 1. Rates between 0 and 1 are rounded: 0.25 becomes 0.250 and 0.9999 becomes 1.000.
  if (sample_rate < 0) {
    rate = "0";
  } else if (sample_rate == 0 || sample_rate >= 1) {
    rate = "1";
  } else {
    rate = kit::FormatFloat(sample_rate, 'f', 3);
  }
  m["profiler_sample_rate"] = rate;
}

void ReplSetStatus::LoadToMap(Vars& m) const {
  kit::Result<std::string> json = ReplSetStatusJSON(*this);
  // A failed rendering costs only this key; the set name below is still written.
  if (json.ok()) {
    m["repl_set_status"] = *json;
  } else {
    log::Warnf("error marshaling replica set status: {}", json.error().text());
  }
  m["repl_set_name"] = set;
}

void ReplSetConfig::LoadToMap(Vars& m, Resolver& resolver) const {
  // An absent list counts as 0 too; only the JSON shows whether it was absent or empty.
  m["repl_set_members_count"] = std::to_string(members ? members->size() : 0);
  kit::Result<std::string> json = ReplSetConfigJSON(*this);
  if (json.ok()) {
    m["repl_set_config"] = *json;
  } else {
    log::Warnf("error marshaling replica set config: {}", json.error().text());
  }
  if (!members) return;
  for (const ReplSetConfigMember& member : *members) {
    // The alias check takes the bare host, so the port comes off first. An entry such as no-port
    // fails here and the loop goes on to the next member.
    auto split = xnet::SplitHostPort(member.host);
    if (!split.ok()) {
      log::Warnf("error parsing member.Host: {}", split.error().text());
      continue;
    }
    kit::Result<bool> alias = isCNAME(split->first, resolver);
    // A failed check leaves the key out instead of writing false, so false means checked and a
    // missing key means not known.
    if (!alias.ok()) {
      log::Debugf("error checking if cname: {}", alias.error().text());
      continue;
    }
    // Keyed by the member's _id, not its place in the list, so the numbers can have gaps.
    m["repl_set_member_" + std::to_string(member.id) + "_is_cname"] = BoolText(*alias);
  }
}

// ---- JSON

kit::Result<std::string> ReplSetStatusJSON(const ReplSetStatus& status) {
  // Keys come out in the order of these calls, so moving a line changes the text stored under
  // repl_set_status.
  kit::JsonWriter w;
  w.BeginObject();
  w.Key("set").String(status.set);
  w.Key("myState").Int(status.my_state);
  w.Key("term").Int(status.term);
  w.Key("heartbeatIntervalMillis").Int(status.heartbeat_interval_millis);
  w.Key("members");
  // The key is already written, so both branches have to follow it with a value.
  if (status.members) {
    w.BeginArray();
    for (const ReplSetStatusMember& m : *status.members) {
      w.BeginObject();
      w.Key("_id").Int(m.id);
      w.Key("name").String(m.name);
      w.Key("health").Int(m.health);
      w.Key("state").Int(m.state);
      w.Key("stateStr").String(m.state_str);
      w.Key("self").Bool(m.self);
      w.EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("ok").Int(status.ok);
  w.EndObject();
  return Finish(std::move(w), "replica set status");
}

kit::Result<std::string> ReplSetConfigJSON(const ReplSetConfig& config) {
  kit::JsonWriter w;
  w.BeginObject();
  w.Key("_id").String(config.id);
  w.Key("version").Int(config.version);
  w.Key("protocolVersion").Int(config.protocol_version);
  w.Key("writeConcernMajorityJournalDefault").Bool(config.write_concern_majority_journal_default);
  w.Key("configsvr").Bool(config.configsvr);
  w.Key("members");
  if (config.members) {
    w.BeginArray();
    for (const ReplSetConfigMember& m : *config.members) {
      w.BeginObject();
      w.Key("_id").Int(m.id);
      w.Key("host").String(m.host);
      w.Key("arbiterOnly").Bool(m.arbiter_only);
      w.Key("buildIndexes").Bool(m.build_indexes);
      w.Key("hidden").Bool(m.hidden);
      w.Key("priority").Int(m.priority);
      w.Key("tags");
      WriteOptionalMap(w, m.tags);
      w.Key("slaveDelay").Int(m.slave_delay);
      w.Key("votes").Int(m.votes);
      w.EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  const ReplSetConfigSettings& s = config.settings;
  // The capital S is part of the output and also shows in the paths of dropped-value warnings, as
  // in Settings.getLastErrorDefaults.x.
  w.Key("Settings").BeginObject();
  w.Key("chainingAllowed").Bool(s.chaining_allowed);
  w.Key("heartbeatIntervalMillis").Int(s.heartbeat_interval_millis);
  w.Key("heartbeatTimeoutSecs").Int(s.heartbeat_timeout_secs);
  w.Key("electionTimeoutMillis").Int(s.election_timeout_millis);
  w.Key("catchUpTimeoutMillis").Int(s.catch_up_timeout_millis);
  w.Key("getLastErrorModes");
  WriteOptionalMap(w, s.get_last_error_modes);
  w.Key("getLastErrorDefaults");
  WriteOptionalMap(w, s.get_last_error_defaults);
  w.Key("replicaSetId").String(s.replica_set_id);
  w.EndObject();
  w.EndObject();
  return Finish(std::move(w), "replica set config");
}

// ---- flattener

int addOptions(const cmd::Value& value, const std::string& prefix, Vars& m) {
  // A scalar passed here is written under the bare prefix. A document starts at depth 0, as in the
  // overload below, so both reach equally deep.
  return AddOptionsAt(value, prefix, m, 0);
}

int addOptions(const cmd::DocView& doc, const std::string& prefix, Vars& m) {
  return AddDocumentAt(doc, prefix, m, 0);
}

}  // namespace tq::variables
