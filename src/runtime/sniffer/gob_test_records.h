// The record sets of the object-stream tests: the same values as the Go peer's sets
// (tests/peers/gobpeer/records.go), and a strict comparison of samples (JSON values must agree
// in type too: 1 as a signed and 1 as an unsigned number differ).
#ifndef TQ_RUNTIME_SNIFFER_GOB_TEST_RECORDS_H_
#define TQ_RUNTIME_SNIFFER_GOB_TEST_RECORDS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/sniffer/gob_decoder.h"
#include "runtime/sniffer/gob_io.h"
#include "runtime/sniffer/gob_records.h"
#include "transport/api/records.h"

namespace tq::sniffer::gobtest {

using Json = nlohmann::json;
using api::QuerySample;

// The committed golden streams, written by the Go peer.
inline const std::filesystem::path kGoldenDir =
    std::filesystem::path(TQ_SOURCE_DIR) / "src/runtime/sniffer/testdata/gob";

// A file that cannot be opened gives an empty string and no error, so it shows up as a difference
// in the comparing test. Binary mode keeps line-end bytes unchanged.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Decodes values of type T until an error; returns them and the error's text.
template <class T>
std::pair<std::vector<T>, std::string> ReadValues(GobSource& source, GobLimits limits = {}) {
  GobDecoder dec(source, limits);
  std::vector<T> out;
  for (;;) {
    // A new value each turn keeps one value's fields out of the next, since zero fields are not
    // sent. The loop's only exit is an error, so the end of the stream counts as one, and a single
    // bad value also ends the reading.
    T v;
    kit::Status st = dec.Decode(v);
    if (!st.ok()) return {std::move(out), st.error().text()};
    out.push_back(std::move(v));
  }
}

// Covers the edges of the record: five parts split by newlines, a record with nothing set, and
// 255, the largest Type, with an empty Name that is not sent and text outside ASCII.
inline std::vector<MetricAgentData> MetricAgentDataSet() {
  return {
      {1, "slowOpThresholdMs", "100"},
      {2, "db1.example.net", "conn-7\nappuser\nreporting\n18446744073709551615\n1"},
      {},
      {255, "", "naïve ✓"},
  };
}

// With (300, 1, 256) the bytes run from 0 to 255 and then from 0 to 43, so the text holds zero
// bytes and is not valid UTF-8. The modulus must be from 1 to 256 for each result to fit a byte.
inline std::string Pattern(size_t n, size_t mul, size_t mod) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * mul) % mod);
  return b;
}

// Binary is a JSON kind of its own in nlohmann, so SameJson tells it from an array of the same
// numbers.
inline Json Bytes(std::vector<uint8_t> b) { return Json::binary(std::move(b)); }

// The sample sets by name: "query_samples", "maps", "big", and "extra" as the agent reads it
// (the peer sends a newer record with more fields; only the agent's fields are kept).
inline std::vector<QuerySample> QuerySampleSet(std::string_view name) {
  std::vector<QuerySample> set;
  if (name == "query_samples") {
    // In this set no map has more than one entry. Go does not fix the order of map entries, so a
    // second one would make the byte comparison with the golden file unreliable. This sample fills
    // every field but TextEmptyReason, which f carries.
    QuerySample a;
    a.Query = 0xFEDCBA9876543210u;
    a.Database = "inventory";
    a.User = "app";
    a.Origin = "10.1.2.3:51234";
    a.ApplicationName = "shop";
    a.Host = 4242;
    a.Ts = ts::Ts(1700000000);
    a.Latency = 0.0125;
    a.Text = R"(db.items.find({"sku": "A-1"}))";
    a.Truncated = true;
    a.SampleError = "parse error";
    a.SampleWarnings = 3;
    a.Plan = "COLLSCAN";
    a.FailedRules = std::vector<api::RuleResult>{{"r1", "too slow"}, {"r2", ""}};
    a.ExplainError = api::ExplainError{-13, "Unauthorized", "not authorized"};
    a.ConnectionId = "conn42";
    // The length is given because the text starts with a zero byte, at which the plain constructor
    // would stop.
    a.Internal = {{"trace", std::string("\x00\x01\xff", 3)}};
    set.push_back(a);

    set.emplace_back();

    QuerySample c;
    c.Query = 1;
    c.Ts = ts::Ts(std::numeric_limits<uint32_t>::max());
    c.Latency = -0.5;
    c.Text = Pattern(300, 1, 256);
    c.SampleWarnings = std::numeric_limits<uint32_t>::max();
    c.Plan = int64_t{-7};
    // Present but all zero: it must not come back as absent.
    c.ExplainError = api::ExplainError{};
    set.push_back(c);

    QuerySample d;
    d.Query = 2;
    // Holds the JSON kinds side by side below a single key. The explicit int64_t and uint64_t fix
    // the number kind, which the comparison checks.
    d.Plan = Json::object({{"stage", Json::array({Json::object({{"n", int64_t{2}}}), "IXSCAN", 1.5,
                                                  true, nullptr, Bytes({1, 2}), uint64_t{7}})}});
    d.FailedRules = std::vector<api::RuleResult>{{"only", ""}};
    set.push_back(d);

    QuerySample e;
    e.Query = 3;
    e.Host = std::numeric_limits<uint64_t>::max();
    e.Latency = 1e300;
    // Does not fit a signed number, so it has to come back as unsigned.
    e.Plan = std::numeric_limits<uint64_t>::max();
    set.push_back(e);

    QuerySample f;
    f.Query = 4;
    f.Plan = Bytes({0, 255});
    f.TextEmptyReason = "text-empty";
    set.push_back(f);

    QuerySample g;
    g.Query = 5;
    g.Plan = Json::object({{"k", "v"}});
    g.Internal = {{"k", std::string(1, '\0')}};
    set.push_back(g);
  } else if (name == "maps") {
    QuerySample a;
    a.Query = 10;
    a.Internal = {{"a", "1"}, {"b", std::string("\x00\x01", 2)}, {"c", "xyz"}};
    // Several keys per map, so the tests check this set by round trip and not byte for byte. The
    // empty list and the null must survive, unlike zero fields of a record.
    a.Plan = Json::object({{"a", int64_t{1}},
                           {"b", "x"},
                           {"c", Json::object({{"d", Json::array()}, {"e", nullptr}})}});
    set.push_back(a);

    QuerySample b;
    b.Query = 11;
    b.FailedRules = std::vector<api::RuleResult>{{"x", "1"}, {"y", "2"}, {"z", ""}};
    b.Plan = Json::array({Json::object({{"x", int64_t{-1}}, {"y", 0.0}}), Json::object()});
    set.push_back(b);
  } else if (name == "big") {
    QuerySample a;
    a.Query = 20;
    a.Database = "big";
    // The pattern repeats every 251 bytes, so a block moved by a power of two changes the text.
    a.Text = Pattern(size_t{1} << 20, 31, 251);
    set.push_back(a);
  } else if (name == "extra") {
    QuerySample x;
    x.Query = 30;
    x.Database = "db";
    x.User = "u";
    x.Plan = Json::object({{"Stage", "IXSCAN"},
                           {"Cost", 2.5},
                           {"Children", Json::array({Json::object({{"Stage", "FETCH"}})})}});
    x.FailedRules = std::vector<api::RuleResult>{{"r", "m"}};
    x.Latency = 2.25;
    x.ExplainError = api::ExplainError{2, "", "bad"};
    x.Internal = {{"i", "\x09"}};
    set.push_back(x);

    QuerySample complex_plan;
    complex_plan.Query = 31;
    complex_plan.Plan = Json::array({1.0, 2.0});
    set.push_back(complex_plan);

    QuerySample int_keys;
    int_keys.Query = 32;
    // JSON keys are text, so the expected key is "7" and not the number 7.
    int_keys.Plan = Json::object({{"7", "seven"}});
    set.push_back(int_keys);

    QuerySample array_plan;
    array_plan.Query = 33;
    array_plan.Plan = Json::array({int64_t{1}, int64_t{2}});
    set.push_back(array_plan);

    // time.Time travels in its own binary form: version, seconds since year 1, nanoseconds,
    // zone offset (-1: UTC).
    QuerySample time_plan;
    time_plan.Query = 34;
    time_plan.Plan = Bytes(
        {0x01, 0x00, 0x00, 0x00, 0x0e, 0xdd, 0x25, 0x74, 0x25, 0x00, 0x00, 0x00, 0x06, 0xff, 0xff});
    set.push_back(time_plan);

    // Comes last with a plain text, so a wrong count of bytes skipped in an earlier sample would
    // show here.
    QuerySample after_skip;
    after_skip.Query = 35;
    after_skip.Plan = "after-skip";
    set.push_back(after_skip);
  } else {
    // Without this, a misspelt name would pass as a comparison of two empty sets.
    ADD_FAILURE() << "unknown set " << name;
  }
  return set;
}

inline bool SameJson(const Json& a, const Json& b) {
  // nlohmann treats 1, 1u and 1.0 as equal, so the kinds are compared first.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!SameJson(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      // With equal sizes and unique keys, finding each key of a in b is enough; b cannot then hold
      // an extra one.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !SameJson(*it, *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

inline std::string JsonText(const Json& j) {
  // The replace handler is needed because the default one throws on text that is not UTF-8, which
  // would hide the difference being reported.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Every field equal, JSON values strictly.
inline ::testing::AssertionResult SameSample(const QuerySample& got, const QuerySample& want) {
  auto fail = [](const char* field) {
    return ::testing::AssertionFailure() << "field " << field << " differs";
  };
  if (got.Query != want.Query) return fail("Query") << ": " << got.Query << " vs " << want.Query;
  if (got.Database != want.Database) return fail("Database");
  if (got.User != want.User) return fail("User");
  if (got.Origin != want.Origin) return fail("Origin");
  if (got.ApplicationName != want.ApplicationName) return fail("ApplicationName");
  if (got.Host != want.Host) return fail("Host");
  if (got.Ts != want.Ts) return fail("Ts");
  if (got.Latency != want.Latency) return fail("Latency");
  if (got.Text != want.Text) return fail("Text");
  if (got.Truncated != want.Truncated) return fail("Truncated");
  if (got.SampleError != want.SampleError) return fail("SampleError");
  if (got.SampleWarnings != want.SampleWarnings) return fail("SampleWarnings");
  if (!SameJson(got.Plan, want.Plan)) {
    return fail("Plan") << ": " << JsonText(got.Plan) << " vs " << JsonText(want.Plan);
  }
  // Presence is compared first, so testing got alone is enough before both sides are dereferenced;
  // sizes come before elements for the same reason.
  if (got.FailedRules.has_value() != want.FailedRules.has_value()) return fail("FailedRules");
  if (got.FailedRules) {
    if (got.FailedRules->size() != want.FailedRules->size()) return fail("FailedRules");
    for (size_t i = 0; i < got.FailedRules->size(); ++i) {
      if ((*got.FailedRules)[i].Id != (*want.FailedRules)[i].Id ||
          (*got.FailedRules)[i].Message != (*want.FailedRules)[i].Message) {
        return fail("FailedRules");
      }
    }
  }
  // An absent record and a present one full of zeros count as different here.
  if (got.ExplainError.has_value() != want.ExplainError.has_value()) return fail("ExplainError");
  if (got.ExplainError && (got.ExplainError->Code != want.ExplainError->Code ||
                           got.ExplainError->CodeStr != want.ExplainError->CodeStr ||
                           got.ExplainError->Message != want.ExplainError->Message)) {
    return fail("ExplainError");
  }
  if (got.ConnectionId != want.ConnectionId) return fail("ConnectionId");
  if (got.Internal != want.Internal) return fail("Internal");
  if (got.TextEmptyReason != want.TextEmptyReason) return fail("TextEmptyReason");
  return ::testing::AssertionSuccess();
}

}  // namespace tq::sniffer::gobtest

#endif  // TQ_RUNTIME_SNIFFER_GOB_TEST_RECORDS_H_
