/*
 * Converts the API's records to and from JSON, with error texts worded like those of Go's JSON
 * decoder. On the way in, ParseFirstValue turns text into a tree, and ReadValue overloads copy it
 * into C++ values; for a record, ReadRecord matches the object's keys against a constant table of
 * fields and calls ReadValue again for each match. On the way out, WriteRecord walks the same
 * table and calls WriteValue per field, so one table fixes both directions. Readers return
 * nothing: problems collect in the DecodeState, which keeps the first, so its status() has to be
 * checked once reading is done.
 */
#include "transport/api/json.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <tuple>
#include <utility>

#include "foundation/log/log.h"

namespace tq::api {

// ---------------------------------------------------------------------------------------------
// Errors.

void DecodeState::TypeError(std::string_view value, std::string_view type) {
  // Reading goes on after a mismatch, so later calls arrive here too; the first error is the one
  // reported.
  if (error_) return;
  // Without an enclosing record the message names only the type: a number read as a Tag gives
  // "json: cannot unmarshal number into Go value of type api_client.Tag".
  if (struct_name.empty()) {
    error_ =
        kit::Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", value, type));
    return;
  }
  // struct_name is the innermost record being read, while `fields` holds the keys from the
  // outermost record down. With struct_name "Tag" and fields "additions" and "key", the message
  // says "Tag.additions.key".
  error_ = kit::Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                                  value, struct_name, fmt::join(fields, "."), type));
}

// For errors that carry their own full text; it shares the first-error rule with TypeError and
// adds no field path.
void DecodeState::Fail(kit::Error error) {
  if (!error_) error_ = std::move(error);
}

kit::Status DecodeState::status() const {
  if (error_) return *error_;
  return kit::Ok();
}

namespace internal {

// Names a value's kind for error messages. The parser stores numbers in three ways, which are one
// kind in JSON and so share one name.
std::string JsonKind(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// Parses the value at the start of `text` and leaves whatever follows it unparsed. Blank text
// gives "EOF" and a value cut short gives "unexpected EOF", so a caller can tell an absent body
// from a truncated one.
kit::Result<nlohmann::json> ParseFirstValue(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' ||
                                 text[start] == '\r')) {
    ++start;
  }
  if (start == text.size()) return kit::Error("EOF");
  kit::Result<size_t> end = kit::JsonValueLength(text);
  if (!end.ok()) {
    if (end.error().text() == "unexpected end of JSON input") return kit::Error("unexpected EOF");
    return end.error();
  }
  // `end` counts from the start of `text`, blanks included, hence the subtraction: two blanks
  // before a seven-byte value give start 2 and end 9, and 7 bytes are parsed.
  std::string_view value = text.substr(start, *end - start);
  // Bytes that are not UTF-8 read as U+FFFD, each on its own.
  std::string repaired;
  // The parser refuses text that is not valid UTF-8, so the repair has to come first. `repaired`
  // is declared outside this branch because `value` goes on viewing it during the parse.
  if (!kit::IsValidUtf8(value)) {
    repaired = kit::ReplaceInvalidUtf8(value);
    value = repaired;
  }
  // With exceptions off, a failed parse comes back as a discarded value, which must be tested for
  // before the tree is used.
  nlohmann::json j = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    // The grammar was checked above; what is left are escapes of lone surrogates.
    return kit::Error("json: cannot read string escapes of lone surrogates");
  }
  return j;
}

// Puts all values left out of one payload into a single warning. At most ten are listed: with 12
// dropped, ten appear, followed by " and 2 more".
void ReportDropped(const std::vector<kit::JsonWriter::Dropped>& dropped) {
  if (dropped.empty()) return;
  constexpr size_t kListed = 10;
  std::string list;
  for (size_t i = 0; i < dropped.size() && i < kListed; ++i) {
    if (i > 0) list += ", ";
    // An empty path means the dropped value has no key or index to name it by, so a placeholder
    // stands in.
    list += dropped[i].path.empty() ? "(value)" : dropped[i].path;
    list += '=';
    list += dropped[i].value;
  }
  if (dropped.size() > kListed) list += fmt::format(" and {} more", dropped.size() - kListed);
  log::Warnf("API payload: left out {} value(s) that JSON cannot hold: {}", dropped.size(), list);
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------
// Scalars.

namespace {

// The text of a number in an error, as close to its literal as the parsed value allows.
std::string NumberText(const nlohmann::json& j) { return "number " + j.dump(); }

// Shared by the integer overloads and by Ts. `v` is assigned only once a value has been found to
// fit, so a null or an error leaves what the caller had there. `type` is used only in error texts,
// which lets Ts report its own name while being read as a uint32_t.
template <class Int>
void ReadInteger(const nlohmann::json& j, Int& v, unsigned opts, DecodeState& st,
                 std::string_view type) {
  if (j.is_null()) return;
  // With kAsText the number has to arrive inside a JSON string; a bare number is refused even if
  // it would fit.
  if (opts & kAsText) {
    if (!j.is_string()) {
      st.Fail(kit::Error(fmt::format(
          "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into {}",
          type)));
      return;
    }
    const std::string& s = j.get_ref<const std::string&>();
    // Quoted null counts as null here: the field keeps its value and no error is recorded.
    if (s == "null") return;
    // This looks at the first character only, to choose between two messages: "abc" is reported as
    // a misuse of the string form, while "12x" passes here and fails below as a bad number.
    if (s.empty() || (s[0] != '-' && (s[0] < '0' || s[0] > '9'))) {
      st.Fail(kit::Error(
          fmt::format("json: invalid use of ,string struct tag, trying to unmarshal {} into {}",
                      nlohmann::json(s).dump(), type)));
      return;
    }
    Int parsed{};
    // The whole text has to be consumed and the result has to fit Int. "12x" stops before the x,
    // "300" is out of range for uint8_t, and "-5" is not accepted for an unsigned type; each ends
    // as a type error.
    const auto r = std::from_chars(s.data(), s.data() + s.size(), parsed);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
      st.TypeError("number " + s, type);
      return;
    }
    v = parsed;
    return;
  }
  // Has to come before the is_number_integer test, which is also true for unsigned values. Parsed
  // non-negative integers land here, including those above the int64_t maximum that a signed read
  // would garble.
  if (j.is_number_unsigned()) {
    const uint64_t u = j.get<uint64_t>();
    // The limit is widened to 64 bits before comparing, so nothing is truncated first: 300 for a
    // uint8_t is compared with 255 and refused.
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      st.TypeError(NumberText(j), type);
      return;
    }
    v = static_cast<Int>(u);
    return;
  }
  if (j.is_number_integer()) {
    const int64_t i = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      // The sign is tested before the cast, because -1 would turn into the largest uint64_t and
      // pass the range test for that type.
      if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<Int>::max()) {
        st.TypeError(NumberText(j), type);
        return;
      }
    } else {
      if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
        st.TypeError(NumberText(j), type);
        return;
      }
    }
    v = static_cast<Int>(i);
    return;
  }
  // Any literal parsed as floating point is refused, even with a whole value such as 1.0 or 1e3.
  // Integers too large for 64 bits are parsed as floating point and end here as well.
  if (j.is_number_float()) {
    st.TypeError(NumberText(j), type);
    return;
  }
  st.TypeError(internal::JsonKind(j), type);
}

// "Any value": numbers become 64-bit floats, as the service's decoder reads them.
void NumbersToFloat(nlohmann::json& j) {
  // Whole numbers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. Strings,
  // booleans and nulls stay as they are.
  if (j.is_number_integer() || j.is_number_unsigned()) {
    j = j.get<double>();
  } else if (j.is_structured()) {
    // Iterates by reference so that nested elements are changed in place; for an object this
    // visits the values, not the keys.
    for (auto& e : j) NumbersToFloat(e);
  }
}

}  // namespace

// A std::string can stand for bytes, ready-made JSON or plain text, and only `opts` tells which.
// kBase64 is tested first and wins if kRawJson is set too; ReadValue has to make the same choice
// for a value to come back as written.
void WriteValue(kit::JsonWriter& w, const std::string& v, unsigned opts) {
  if (opts & kBase64) {
    w.Bytes(v);
  } else if (opts & kRawJson) {
    // An absent raw value (not left out) is null.
    if (v.empty()) {
      w.Null();
    } else {
      w.Raw(v);
    }
  } else {
    w.String(v);
  }
}
void WriteValue(kit::JsonWriter& w, bool v, unsigned) { w.Bool(v); }
void WriteValue(kit::JsonWriter& w, int64_t v, unsigned) { w.Int(v); }
// Quoting keeps all digits for readers that hold JSON numbers as doubles, which are exact only up
// to 2^53. Among the integer writers here, this is the one that acts on kAsText.
void WriteValue(kit::JsonWriter& w, uint64_t v, unsigned opts) {
  if (opts & kAsText) {
    w.UintAsString(v);
  } else {
    w.Uint(v);
  }
}
void WriteValue(kit::JsonWriter& w, uint32_t v, unsigned) { w.Uint(v); }
void WriteValue(kit::JsonWriter& w, uint8_t v, unsigned) { w.Uint(v); }
void WriteValue(kit::JsonWriter& w, double v, unsigned) { w.Float(v); }
void WriteValue(kit::JsonWriter& w, ts::Ts v, unsigned) { w.Uint(v.value()); }
void WriteValue(kit::JsonWriter& w, const nlohmann::json& v, unsigned) { w.Any(v); }

// Raw mode accepts every kind of value, null included, and stores re-serialized text: blanks are
// gone and object keys come out sorted, so it need not match the received bytes. In the other
// modes the value has to be a string or null.
void ReadValue(const nlohmann::json& j, std::string& v, unsigned opts, DecodeState& st) {
  if (opts & kRawJson) {
    // The value's text (compact); a null is the text "null".
    v = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  if (j.is_null()) {
    // Null empties a byte field but leaves plain text unchanged, so a byte list read into a used
    // record does not keep old content.
    if (opts & kBase64) v.clear();
    return;
  }
  if (!j.is_string()) {
    // &v only picks the GoTypeName overload; `opts` then decides whether the message says
    // "[]uint8" or "string".
    st.TypeError(internal::JsonKind(j), GoTypeName(&v, opts));
    return;
  }
  const std::string& s = j.get_ref<const std::string&>();
  if (opts & kBase64) {
    // Decodes into a separate result, so malformed base64 records the decoder's error and leaves
    // `v` unchanged.
    kit::Result<std::string> bytes = kit::DecodeBase64(s);
    if (bytes.ok()) {
      v = std::move(*bytes);
    } else {
      st.Fail(bytes.error());
    }
    return;
  }
  v = s;
}

void ReadValue(const nlohmann::json& j, bool& v, unsigned, DecodeState& st) {
  if (j.is_null()) return;
  if (!j.is_boolean()) {
    st.TypeError(internal::JsonKind(j), "bool");
    return;
  }
  v = j.get<bool>();
}

// This and the three overloads below differ only in width and in the Go type name shown in errors;
// null handling, quoting and range checks are all in ReadInteger.
void ReadValue(const nlohmann::json& j, int64_t& v, unsigned opts, DecodeState& st) {
  ReadInteger(j, v, opts, st, "int64");
}
void ReadValue(const nlohmann::json& j, uint64_t& v, unsigned opts, DecodeState& st) {
  ReadInteger(j, v, opts, st, "uint64");
}
void ReadValue(const nlohmann::json& j, uint32_t& v, unsigned opts, DecodeState& st) {
  ReadInteger(j, v, opts, st, "uint32");
}
void ReadValue(const nlohmann::json& j, uint8_t& v, unsigned opts, DecodeState& st) {
  ReadInteger(j, v, opts, st, "uint8");
}

// Takes integers as well as floating-point numbers; the conversion rounds integers that a double
// cannot hold exactly.
void ReadValue(const nlohmann::json& j, double& v, unsigned, DecodeState& st) {
  if (j.is_null()) return;
  if (!j.is_number()) {
    st.TypeError(internal::JsonKind(j), "float64");
    return;
  }
  v = j.get<double>();
}

void ReadValue(const nlohmann::json& j, ts::Ts& v, unsigned opts, DecodeState& st) {
  // Starts from the present value because ReadInteger leaves its target alone on null or error: a
  // Ts of 7 read from null is written back as 7. Starting from 0 would wipe it.
  uint32_t seconds = v.value();
  ReadInteger(j, seconds, opts, st, "ts.Ts");
  v = ts::Ts(seconds);
}

// Replaces `v` even for null, unlike the scalar readers above. The conversion runs on the copy, so
// the parsed tree stays unchanged.
void ReadValue(const nlohmann::json& j, nlohmann::json& v, unsigned, DecodeState&) {
  v = j;
  NumbersToFloat(v);
}

// Gives the Go name of a C++ type for error texts. The pointer serves overload choice alone and is
// not dereferenced; `opts` matters for strings, which stand for three Go types.
std::string GoTypeName(const std::string*, unsigned opts) {
  if (opts & kBase64) return "[]uint8";
  if (opts & kRawJson) return "json.RawMessage";
  return "string";
}
std::string GoTypeName(const bool*, unsigned) { return "bool"; }
std::string GoTypeName(const int64_t*, unsigned) { return "int64"; }
std::string GoTypeName(const uint64_t*, unsigned) { return "uint64"; }
std::string GoTypeName(const uint32_t*, unsigned) { return "uint32"; }
std::string GoTypeName(const uint8_t*, unsigned) { return "uint8"; }
std::string GoTypeName(const double*, unsigned) { return "float64"; }
std::string GoTypeName(const ts::Ts*, unsigned) { return "ts.Ts"; }
std::string GoTypeName(const nlohmann::json*, unsigned) { return "interface {}"; }

// ---------------------------------------------------------------------------------------------
// Records, each described once by its table of fields.

namespace {

// One row of a record's table. Reading compares incoming keys with `key`, writing emits
// `json_key`, and `member` reaches the value in either direction, so the two key forms must agree;
// F builds both from one argument.
template <class R, class M>
struct Field {
  std::string_view key;
  kit::JsonKey json_key;  // the key as written, escaped once
  M R::*member;
  unsigned opts;
};

// Being consteval, it runs during compilation, so the tables need no start-up work and a key has
// to be a constant. R and M are deduced from the member pointer.
template <class R, class M>
consteval Field<R, M> F(std::string_view key, M R::*member, unsigned opts = 0) {
  return Field<R, M>{key, kit::JsonKey(key), member, opts};
}

// Decides what kOmitEmpty leaves out: zero, false, null, an absent optional or an empty container.
// The order of the branches matters. A JSON value has empty() too, which is true for {} and [],
// but its own branch comes first, so those two are written and only null is dropped.
template <class T>
bool IsEmpty(const T& v, unsigned opts) {
  if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    // A byte list is empty when absent or of no bytes; a text-or-absent only when absent.
    return !v || ((opts & kBase64) && v->empty());
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, ts::Ts>) {
    return v.value() == 0;
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // a record is never empty
  }
}

// Writes one object with its keys in table order, since a fold over the comma operator runs left
// to right. WriteValue is chosen by the member's type, so a member that is itself a record comes
// back through here.
template <class R, class... M>
void WriteRecord(kit::JsonWriter& w, const R& r, const std::tuple<Field<R, M>...>& fields) {
  w.BeginObject();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& v = r.*f.member;
              // Returns from the inner lambda only, so this one field is skipped and the next goes
              // on. The test precedes Key, as a key without a value would break the object.
              // Without kOmitEmpty, zero and empty values are written.
              if ((f.opts & kOmitEmpty) && IsEmpty(v, f.opts)) return;
              w.Key(f.json_key);
              WriteValue(w, v, f.opts);
            }(),
            ...);
      },
      fields);
  w.EndObject();
}

// Folds A to Z only and compares other bytes as they are, so "lastSeen" equals "LASTSEEN" while
// accented letters must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Goes by the keys of the input, not by the table. Keys that match no field are ignored, and
// fields without a key keep the value they had in `r`, so defaults have to be in place beforehand.
template <class R, class... M>
void ReadRecord(const nlohmann::json& j, R& r, const std::tuple<Field<R, M>...>& fields,
                std::string_view name, DecodeState& st) {
  if (j.is_null()) return;
  if (!j.is_object()) {
    // struct_name and fields still describe the enclosing record here, so a wrong kind is reported
    // against the field that holds this record.
    st.TypeError(internal::JsonKind(j), fmt::format("api_client.{}", name));
    return;
  }
  // Kept so that the enclosing record's name can be put back after each field; it is empty at the
  // top level.
  const std::string_view outer = st.struct_name;
  for (const auto& [key, value] : j.items()) {
    // The field whose key equals this one, else the first whose key equals it ignoring case.
    bool done = false;
    // The exact pass covers the whole table before case is ignored, so a loose match cannot take a
    // key that another field spells exactly. If the input holds both "ID" and "id", both reach the
    // field "id"; keys come in byte order, so "id" is read last and prevails.
    for (const bool exact : {true, false}) {
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  // A fold cannot be left early, so once a field has matched, the remaining
                  // lambdas return at once.
                  if (done) return;
                  if (exact ? f.key != key : !EqualFoldAscii(f.key, key)) return;
                  done = true;
                  // Name and path have to be set before ReadValue, which may report an error
                  // through them, and undone after it, or the next key's error would show a stale
                  // path.
                  st.struct_name = name;
                  st.fields.push_back(f.key);
                  ReadValue(value, r.*f.member, f.opts, st);
                  st.fields.pop_back();
                  st.struct_name = outer;
                }(),
                ...);
          },
          fields);
      if (done) break;
    }
  }
}

// Row order is the order of keys in the output. A key left out by kOmitEmpty looks the same to the
// receiver as an empty value. kAsText asks for `digest` as quoted digits.
constexpr auto kEventFields = std::make_tuple(
    F("start", &Event::Start), F("uuid", &Event::UUID), F("host", &Event::Host),
    F("type", &Event::Type), F("category", &Event::Category, kOmitEmpty), F("group", &Event::Group),
    F("metric", &Event::Metric), F("duration", &Event::Duration), F("level", &Event::Level),
    F("score", &Event::Score), F("digest", &Event::Digest, kAsText), F("message", &Event::Message),
    F("meta", &Event::Meta), F("action", &Event::Action, kOmitEmpty),
    F("alert", &Event::Alert, kOmitEmpty), F("internal", &Event::Internal, kOmitEmpty),
    F("resolved", &Event::Resolved, kOmitEmpty));

constexpr auto kAgentTaskStatusFields =
    std::make_tuple(F("name", &AgentTaskStatus::Name), F("status", &AgentTaskStatus::Status),
                    F("event", &AgentTaskStatus::Event), F("ts", &AgentTaskStatus::Ts));

// No row has kOmitEmpty, so all six keys are written even when `tasks` is empty.
constexpr auto kAgentStatusFields =
    std::make_tuple(F("pid", &AgentStatus::Pid), F("version", &AgentStatus::Version),
                    F("started", &AgentStatus::Started), F("sha", &AgentStatus::Sha),
                    F("ts", &AgentStatus::Ts), F("tasks", &AgentStatus::Tasks));

// The key "extra" belongs to the member StateExtra; the tables tie keys to members explicitly, so
// the names need not agree.
constexpr auto kAgentFeatureFields = std::make_tuple(
    F("name", &AgentFeature::Name), F("description", &AgentFeature::Description),
    F("state", &AgentFeature::State), F("severity", &AgentFeature::Severity),
    F("extra", &AgentFeature::StateExtra), F("attributes", &AgentFeature::Attributes, kOmitEmpty),
    F("ts", &AgentFeature::Ts));

constexpr auto kConfigElemFields =
    std::make_tuple(F("value", &ConfigElem::Value), F("source", &ConfigElem::Source, kOmitEmpty),
                    F("sensitive", &ConfigElem::Sensitive, kOmitEmpty));

// Written with a capital E as spelled here; reading takes "elems" too through the pass that
// ignores case.
constexpr auto kConfigDataFields = std::make_tuple(F("Elems", &ConfigData::Elems));

// `objects` holds JSON text that is embedded without quotes. WriteRecord applies kOmitEmpty before
// calling WriteValue, so an empty value drops the key instead of becoming null.
constexpr auto kAssertFields = std::make_tuple(
    F("id", &Assert::ID), F("host", &Assert::Host), F("assertType", &Assert::AssertType),
    F("checkTs", &Assert::CheckTs), F("lastSeen", &Assert::LastSeen), F("passed", &Assert::Passed),
    F("suppressed", &Assert::Suppressed), F("userSuppressed", &Assert::UserSuppressed),
    F("condition", &Assert::Condition), F("message", &Assert::Message),
    F("severity", &Assert::Severity), F("objectsID", &Assert::ObjectsID, kOmitEmpty),
    F("objects", &Assert::Objects, kOmitEmpty | kRawJson));

constexpr auto kTagFields = std::make_tuple(F("key", &Tag::Key), F("value", &Tag::Value));

constexpr auto kTagsPayloadFields =
    std::make_tuple(F("additions", &TagsPayload::Additions), F("removals", &TagsPayload::Removals));

// kAsText sits on `id` alone; on reading, an integer member with this flag refuses an unquoted
// number.
constexpr auto kQueryFields =
    std::make_tuple(F("id", &Query::Id, kAsText), F("created", &Query::Created),
                    F("type", &Query::Type), F("digest", &Query::Digest), F("tags", &Query::Tags));

constexpr auto kExplainErrorFields =
    std::make_tuple(F("code", &ExplainError::Code), F("codeStr", &ExplainError::CodeStr),
                    F("message", &ExplainError::Message));

constexpr auto kRuleResultFields =
    std::make_tuple(F("id", &RuleResult::Id), F("message", &RuleResult::Message, kOmitEmpty));

// `Internal` is never written or read.
constexpr auto kQuerySampleFields = std::make_tuple(
    F("query", &QuerySample::Query, kAsText), F("db", &QuerySample::Database),
    F("user", &QuerySample::User), F("origin", &QuerySample::Origin),
    F("applicationName", &QuerySample::ApplicationName), F("host", &QuerySample::Host),
    F("ts", &QuerySample::Ts), F("latency", &QuerySample::Latency),
    F("text", &QuerySample::Text, kBase64), F("truncated", &QuerySample::Truncated),
    F("sampleerror", &QuerySample::SampleError, kOmitEmpty),
    F("samplewarnings", &QuerySample::SampleWarnings, kOmitEmpty),
    F("plan", &QuerySample::Plan, kOmitEmpty), F("FailedRules", &QuerySample::FailedRules),
    F("explainError", &QuerySample::ExplainError, kOmitEmpty),
    F("connectionId", &QuerySample::ConnectionId, kOmitEmpty),
    F("textEmptyReason", &QuerySample::TextEmptyReason, kOmitEmpty));

// Only `displayName`, `options` and `credentials` can be missing from the output; the other keys
// are written whatever their value.
constexpr auto kHostFields = std::make_tuple(
    F("id", &Host::ID), F("uuid", &Host::UUID), F("created", &Host::Created),
    F("updated", &Host::Updated), F("deleted", &Host::Deleted), F("lastSeen", &Host::LastSeen),
    F("parent", &Host::Parent), F("cluster", &Host::Cluster), F("name", &Host::Name),
    F("displayName", &Host::DisplayName, kOmitEmpty), F("bindings", &Host::Bindings),
    F("type", &Host::Type), F("description", &Host::Description), F("status", &Host::Status),
    F("tags", &Host::Tags), F("os", &Host::Os), F("arch", &Host::Arch),
    F("options", &Host::Options, kOmitEmpty), F("credentials", &Host::Credentials, kOmitEmpty),
    F("discovered", &Host::Discovered), F("hidden", &Host::Hidden),
    F("isNameUnique", &Host::IsNameUnique));

// A wrapper whose single key puts the list inside an object instead of at the top level.
constexpr auto kHostListFields = std::make_tuple(F("data", &hostList::Data));

// Only `config` is left out when empty, so flags such as `enabled` are written when false and the
// receiver sees them stated.
constexpr auto kAgentFields = std::make_tuple(
    F("agent", &Agent::Agent), F("osHost", &Agent::OsHost), F("targetHost", &Agent::TargetHost),
    F("version", &Agent::Version), F("currentVersion", &Agent::CurrentVersion),
    F("cdnPath", &Agent::CDNPath), F("checksum", &Agent::Checksum),
    F("checksumSha256", &Agent::ChecksumSha256), F("autoUpgrade", &Agent::AutoUpgrade),
    F("isSupervisor", &Agent::IsSupervisor), F("running", &Agent::Running),
    F("enabled", &Agent::Enabled), F("active", &Agent::Active),
    F("needsRestart", &Agent::NeedsRestart), F("commandsPending", &Agent::CommandsPending),
    F("status", &Agent::Status), F("lastSuccessTs", &Agent::LastSuccessTs),
    F("lastErrorTs", &Agent::LastErrorTs), F("lastErrorDesc", &Agent::LastErrorDesc),
    F("lastErrorEvent", &Agent::LastErrorEvent), F("lastSeen", &Agent::LastSeen),
    F("config", &Agent::Config, kOmitEmpty));

constexpr auto kAgentListFields =
    std::make_tuple(F("data", &agentList::Data), F("expires", &agentList::Expires, kOmitEmpty));

constexpr auto kHostAgentsFields =
    std::make_tuple(F("host", &HostAgents::Host), F("agents", &HostAgents::Agents));

constexpr auto kHostAgentsRequestFields = std::make_tuple(
    F("parent", &HostAgentsRequest::Parent, kOmitEmpty), F("data", &HostAgentsRequest::Data));

// A `statusCode` of 0 is still written, while an empty `description` is left out.
constexpr auto kResultFields = std::make_tuple(F("statusCode", &Result::StatusCode),
                                               F("description", &Result::Description, kOmitEmpty));

constexpr auto kHostAgentsResponseFields = std::make_tuple(
    F("data", &HostAgentsResponse::Data), F("results", &HostAgentsResponse::Results));

constexpr auto kCommandFields = std::make_tuple(
    F("id", &Command::Id), F("command", &Command::Command), F("result", &Command::Result));

constexpr auto kCommandContainerFields = std::make_tuple(F("data", &commandContainer::Data));

// These keys are upper case on the wire. Reading also accepts "x" and "y", but writing always uses
// the spelling given here.
constexpr auto kMetricPointFields =
    std::make_tuple(F("X", &MetricPoint::X), F("Y", &MetricPoint::Y));

constexpr auto kMetricSeriesFields =
    std::make_tuple(F("name", &MetricSeries::Name), F("startts", &MetricSeries::StartTs),
                    F("points", &MetricSeries::Points));

constexpr auto kHostMetricsFields =
    std::make_tuple(F("host", &HostMetrics::Host), F("metrics", &HostMetrics::Metrics));

// kBase64 lets `text` carry arbitrary bytes, which a JSON string could not hold unless they were
// valid UTF-8.
constexpr auto kDeadlockSampleFields =
    std::make_tuple(F("query", &DeadlockSample::Query), F("text", &DeadlockSample::Text, kBase64));

// `details` is base64 like a sample's text, but has no kOmitEmpty, so its key appears even when
// there are no bytes.
constexpr auto kDeadlockFields = std::make_tuple(
    F("id", &Deadlock::Id), F("host", &Deadlock::Host), F("ts", &Deadlock::Ts),
    F("hostType", &Deadlock::HostType), F("databaseName", &Deadlock::DatabaseName, kOmitEmpty),
    F("databaseVersion", &Deadlock::DatabaseVersion, kOmitEmpty),
    F("details", &Deadlock::Details, kBase64), F("queries", &Deadlock::Queries, kOmitEmpty),
    F("samples", &Deadlock::Samples, kOmitEmpty));

constexpr auto kWaitTypeExclusionsFields = std::make_tuple(F("data", &WaitTypeExclusions::Data));

constexpr auto kHostIDFields =
    std::make_tuple(F("id", &HostID::ID), F("hash", &HostID::Hash), F("env", &HostID::Env));

}  // namespace

// Generates the three overloads that let a record be used like a scalar, both alone and as a
// member of another record. #R supplies the name shown in errors, so Tag reports as
// "api_client.Tag" and renaming a C++ record changes the messages. The definitions lie outside the
// unnamed namespace, so other sources can link to them.
#define TQ_API_JSON_RECORD(R, fields)                                                      \
  void WriteValue(kit::JsonWriter& w, const R& v, unsigned) { WriteRecord(w, v, fields); } \
  void ReadValue(const nlohmann::json& j, R& v, unsigned, DecodeState& st) {               \
    ReadRecord(j, v, fields, #R, st);                                                      \
  }                                                                                        \
  std::string GoTypeName(const R*, unsigned) { return "api_client." #R; }
// Each line pairs a record with its table, which has to be defined above. Using one table for
// writing and reading keeps keys and options the same in both directions.
TQ_API_JSON_RECORD(Event, kEventFields)
TQ_API_JSON_RECORD(AgentTaskStatus, kAgentTaskStatusFields)
TQ_API_JSON_RECORD(AgentStatus, kAgentStatusFields)
TQ_API_JSON_RECORD(AgentFeature, kAgentFeatureFields)
TQ_API_JSON_RECORD(ConfigElem, kConfigElemFields)
TQ_API_JSON_RECORD(ConfigData, kConfigDataFields)
TQ_API_JSON_RECORD(Assert, kAssertFields)
TQ_API_JSON_RECORD(Tag, kTagFields)
TQ_API_JSON_RECORD(TagsPayload, kTagsPayloadFields)
TQ_API_JSON_RECORD(Query, kQueryFields)
TQ_API_JSON_RECORD(ExplainError, kExplainErrorFields)
TQ_API_JSON_RECORD(RuleResult, kRuleResultFields)
TQ_API_JSON_RECORD(QuerySample, kQuerySampleFields)
TQ_API_JSON_RECORD(Host, kHostFields)
TQ_API_JSON_RECORD(hostList, kHostListFields)
TQ_API_JSON_RECORD(Agent, kAgentFields)
TQ_API_JSON_RECORD(agentList, kAgentListFields)
TQ_API_JSON_RECORD(HostAgents, kHostAgentsFields)
TQ_API_JSON_RECORD(HostAgentsRequest, kHostAgentsRequestFields)
TQ_API_JSON_RECORD(Result, kResultFields)
TQ_API_JSON_RECORD(HostAgentsResponse, kHostAgentsResponseFields)
TQ_API_JSON_RECORD(Command, kCommandFields)
TQ_API_JSON_RECORD(commandContainer, kCommandContainerFields)
TQ_API_JSON_RECORD(MetricPoint, kMetricPointFields)
TQ_API_JSON_RECORD(MetricSeries, kMetricSeriesFields)
TQ_API_JSON_RECORD(HostMetrics, kHostMetricsFields)
TQ_API_JSON_RECORD(DeadlockSample, kDeadlockSampleFields)
TQ_API_JSON_RECORD(Deadlock, kDeadlockFields)
TQ_API_JSON_RECORD(WaitTypeExclusions, kWaitTypeExclusionsFields)
TQ_API_JSON_RECORD(HostID, kHostIDFields)
#undef TQ_API_JSON_RECORD

}  // namespace tq::api
