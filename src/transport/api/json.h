// JSON text of the API records (records.h), and of lists and maps of them, as the service
// reads and writes it.
//
// Writing (`EncodeJson`): fields in record order; the "left out when empty" fields omitted at
// their zero value; ids marked "as text" written as decimal digits in a JSON string; byte lists
// as base64; raw JSON compacted; map keys in byte order; the escapes and float forms of
// kit/json_writer.h. A float that is not a number or infinite is left out of the payload
// (its key with it) and one WARN line names each such value; the rest of the payload is sent.
// An invalid raw JSON text fails the encoding.
//
// Reading (`DecodeJson`) follows the service's decoder: the first JSON value of the text is
// read (anything after it is ignored); keys a record lacks are skipped; a key matches its field
// exactly or, failing that, ignoring ASCII case; a missing key leaves the field as it was; null
// leaves a plain field as it was and makes a list, map, optional text or sub-record absent; a
// value of the wrong JSON type is an error naming the field, but the other fields are still
// read and the first error is returned. "Any value" fields read numbers as 64-bit floats.
// Errors: "EOF" for a text with no value, "unexpected EOF" for a cut value, and the syntax and
// type errors in Go's words (e.g. "json: cannot unmarshal string into Go struct field
// Event.host of type uint64").
#ifndef TQ_TRANSPORT_API_JSON_H_
#define TQ_TRANSPORT_API_JSON_H_

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/ts/ts.h"
#include "kit/error.h"
#include "kit/json_writer.h"
#include "transport/api/records.h"

namespace tq::api {

// How a field is written, besides its type.
enum FieldOption : unsigned {
  kOmitEmpty = 1u,  // left out when empty
  kAsText = 2u,     // an unsigned number written as its digits in a JSON string
  kBase64 = 4u,     // a std::string of bytes written as base64
  kRawJson = 8u,    // a std::string holding JSON text, written as that value
};

// Where the reader is and the first error it met.
class DecodeState {
 public:
  // The error of a value of the wrong JSON type: `value` names what was found ("string",
  // "number", "number -1", ...), `type` the field's type.
  void TypeError(std::string_view value, std::string_view type);
  void Fail(kit::Error error);
  kit::Status status() const;

  // The record and field being read, for error texts; see ReadRecord in json.cc.
  std::string_view struct_name;
  std::vector<std::string_view> fields;

 private:
  std::optional<kit::Error> error_;
};

// Scalars. `opts` is a set of FieldOption.
void WriteValue(kit::JsonWriter& w, const std::string& v, unsigned opts);
void WriteValue(kit::JsonWriter& w, bool v, unsigned opts);
void WriteValue(kit::JsonWriter& w, int64_t v, unsigned opts);
void WriteValue(kit::JsonWriter& w, uint64_t v, unsigned opts);
void WriteValue(kit::JsonWriter& w, uint32_t v, unsigned opts);
void WriteValue(kit::JsonWriter& w, uint8_t v, unsigned opts);
void WriteValue(kit::JsonWriter& w, double v, unsigned opts);
void WriteValue(kit::JsonWriter& w, ts::Ts v, unsigned opts);
void WriteValue(kit::JsonWriter& w, const nlohmann::json& v, unsigned opts);

void ReadValue(const nlohmann::json& j, std::string& v, unsigned opts, DecodeState& st);
void ReadValue(const nlohmann::json& j, bool& v, unsigned opts, DecodeState& st);
void ReadValue(const nlohmann::json& j, int64_t& v, unsigned opts, DecodeState& st);
void ReadValue(const nlohmann::json& j, uint64_t& v, unsigned opts, DecodeState& st);
void ReadValue(const nlohmann::json& j, uint32_t& v, unsigned opts, DecodeState& st);
void ReadValue(const nlohmann::json& j, uint8_t& v, unsigned opts, DecodeState& st);
void ReadValue(const nlohmann::json& j, double& v, unsigned opts, DecodeState& st);
void ReadValue(const nlohmann::json& j, ts::Ts& v, unsigned opts, DecodeState& st);
void ReadValue(const nlohmann::json& j, nlohmann::json& v, unsigned opts, DecodeState& st);

// The type names used in error texts.
std::string GoTypeName(const std::string*, unsigned opts);
std::string GoTypeName(const bool*, unsigned opts);
std::string GoTypeName(const int64_t*, unsigned opts);
std::string GoTypeName(const uint64_t*, unsigned opts);
std::string GoTypeName(const uint32_t*, unsigned opts);
std::string GoTypeName(const uint8_t*, unsigned opts);
std::string GoTypeName(const double*, unsigned opts);
std::string GoTypeName(const ts::Ts*, unsigned opts);
std::string GoTypeName(const nlohmann::json*, unsigned opts);

// Records.
#define TQ_API_JSON_RECORD(R)                                                    \
  void WriteValue(kit::JsonWriter& w, const R& v, unsigned opts);                \
  void ReadValue(const nlohmann::json& j, R& v, unsigned opts, DecodeState& st); \
  std::string GoTypeName(const R*, unsigned opts);
TQ_API_JSON_RECORD(Event)
TQ_API_JSON_RECORD(AgentTaskStatus)
TQ_API_JSON_RECORD(AgentStatus)
TQ_API_JSON_RECORD(AgentFeature)
TQ_API_JSON_RECORD(ConfigElem)
TQ_API_JSON_RECORD(ConfigData)
TQ_API_JSON_RECORD(Assert)
TQ_API_JSON_RECORD(Tag)
TQ_API_JSON_RECORD(TagsPayload)
TQ_API_JSON_RECORD(Query)
TQ_API_JSON_RECORD(ExplainError)
TQ_API_JSON_RECORD(RuleResult)
TQ_API_JSON_RECORD(QuerySample)
TQ_API_JSON_RECORD(Host)
TQ_API_JSON_RECORD(hostList)
TQ_API_JSON_RECORD(Agent)
TQ_API_JSON_RECORD(agentList)
TQ_API_JSON_RECORD(HostAgents)
TQ_API_JSON_RECORD(HostAgentsRequest)
TQ_API_JSON_RECORD(Result)
TQ_API_JSON_RECORD(HostAgentsResponse)
TQ_API_JSON_RECORD(Command)
TQ_API_JSON_RECORD(commandContainer)
TQ_API_JSON_RECORD(MetricPoint)
TQ_API_JSON_RECORD(MetricSeries)
TQ_API_JSON_RECORD(HostMetrics)
TQ_API_JSON_RECORD(DeadlockSample)
TQ_API_JSON_RECORD(Deadlock)
TQ_API_JSON_RECORD(WaitTypeExclusions)
TQ_API_JSON_RECORD(HostID)
#undef TQ_API_JSON_RECORD

// Lists, maps with text keys, and optional values (nullopt is null).

namespace internal {
template <class T>
struct IsContainer : std::false_type {};
template <class T>
struct IsContainer<std::vector<T>> : std::true_type {};
template <class T>
struct IsContainer<std::map<std::string, T>> : std::true_type {};

// The description of a JSON value in a type error: "string", "number", "object", ...
std::string JsonKind(const nlohmann::json& j);

// The first JSON value of `text`, with Go's decoder errors.
kit::Result<nlohmann::json> ParseFirstValue(std::string_view text);

// Logs one WARN line naming the values the writer left out, if any.
void ReportDropped(const std::vector<kit::JsonWriter::Dropped>& dropped);
}  // namespace internal

// Declared first, as they nest in each other (a map of optional lists).
template <class T>
std::string GoTypeName(const std::vector<T>*, unsigned);
template <class T>
std::string GoTypeName(const std::map<std::string, T>*, unsigned);
template <class T>
std::string GoTypeName(const std::optional<T>*, unsigned opts);
template <class T>
void WriteValue(kit::JsonWriter& w, const std::vector<T>& v, unsigned);
template <class T>
void WriteValue(kit::JsonWriter& w, const std::map<std::string, T>& v, unsigned);
template <class T>
void WriteValue(kit::JsonWriter& w, const std::optional<T>& v, unsigned opts);
template <class T>
void ReadValue(const nlohmann::json& j, std::vector<T>& v, unsigned, DecodeState& st);
template <class T>
void ReadValue(const nlohmann::json& j, std::map<std::string, T>& v, unsigned, DecodeState& st);
template <class T>
void ReadValue(const nlohmann::json& j, std::optional<T>& v, unsigned opts, DecodeState& st);

template <class T>
std::string GoTypeName(const std::vector<T>*, unsigned) {
  return "[]" + GoTypeName(static_cast<const T*>(nullptr), 0);
}
template <class T>
std::string GoTypeName(const std::map<std::string, T>*, unsigned) {
  return "map[string]" + GoTypeName(static_cast<const T*>(nullptr), 0);
}
template <class T>
std::string GoTypeName(const std::optional<T>*, unsigned opts) {
  // An absent list, map or byte list is the same type; an optional text or record is a
  // reference.
  const std::string inner = GoTypeName(static_cast<const T*>(nullptr), opts);
  return internal::IsContainer<T>::value || (opts & kBase64) ? inner : "*" + inner;
}

template <class T>
void WriteValue(kit::JsonWriter& w, const std::vector<T>& v, unsigned) {
  w.BeginArray();
  for (const T& e : v) WriteValue(w, e, 0);
  w.EndArray();
}
template <class T>
void WriteValue(kit::JsonWriter& w, const std::map<std::string, T>& v, unsigned) {
  w.BeginObject();
  for (const auto& [key, e] : v) {
    w.Key(key);
    WriteValue(w, e, 0);
  }
  w.EndObject();
}
template <class T>
void WriteValue(kit::JsonWriter& w, const std::optional<T>& v, unsigned opts) {
  if (v) {
    WriteValue(w, *v, opts);
  } else {
    w.Null();
  }
}

template <class T>
void ReadValue(const nlohmann::json& j, std::vector<T>& v, unsigned, DecodeState& st) {
  if (j.is_null()) {
    v.clear();
    return;
  }
  if (!j.is_array()) {
    st.TypeError(internal::JsonKind(j), GoTypeName(&v, 0));
    return;
  }
  v.clear();
  v.resize(j.size());
  for (size_t i = 0; i < j.size(); ++i) ReadValue(j[i], v[i], 0, st);
}
template <class T>
void ReadValue(const nlohmann::json& j, std::map<std::string, T>& v, unsigned, DecodeState& st) {
  if (j.is_null()) {
    v.clear();
    return;
  }
  if (!j.is_object()) {
    st.TypeError(internal::JsonKind(j), GoTypeName(&v, 0));
    return;
  }
  // Entries are added to those already there, as the service's decoder does.
  for (const auto& [key, value] : j.items()) {
    T e{};
    ReadValue(value, e, 0, st);
    v.insert_or_assign(key, std::move(e));
  }
}
template <class T>
void ReadValue(const nlohmann::json& j, std::optional<T>& v, unsigned opts, DecodeState& st) {
  if (j.is_null()) {
    v.reset();
    return;
  }
  if (!v) v.emplace();
  ReadValue(j, *v, opts, st);
}

// The JSON text of a record, a list or a map of them, or a plain map (map text → text). The text
// is made in the calling thread's reused buffer and copied out.
template <class T>
kit::Result<std::string> EncodeJson(const T& value) {
  kit::JsonWriter w(kit::JsonWriter::Buffer::kThread);
  WriteValue(w, value, 0);
  internal::ReportDropped(w.dropped());
  return std::move(w).Finish();
}

// Reads the first JSON value of `text` into `target` (see the top of this file).
template <class T>
kit::Status DecodeJson(std::string_view text, T& target) {
  kit::Result<nlohmann::json> j = internal::ParseFirstValue(text);
  if (!j.ok()) return j.error();
  DecodeState st;
  ReadValue(*j, target, 0, st);
  return st.status();
}

}  // namespace tq::api

#endif  // TQ_TRANSPORT_API_JSON_H_
