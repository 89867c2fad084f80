// The API records' JSON checked against what Go's encoding/json writes for the same records.
// testdata/records_golden.txt comes from the Go program in tests/peers/jsontext ("records");
// when Go is installed the program runs again and must still print the committed file.
#include "transport/api/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>

#include "foundation/log/capture.h"
#include "peers/go_peer.h"
#include "transport/api/records.h"

namespace tq::api {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The two paths below are built from this one, so it has to stay above them: initializers at
// namespace scope in one file run from top to bottom.
const fs::path kSourceDir = TQ_SOURCE_DIR;
const fs::path kGoldenFile = kSourceDir / "src/transport/api/testdata/records_golden.txt";
const fs::path kPeerDir = kSourceDir / "tests/peers/jsontext";

// Case name to expected JSON text. The file is parsed on the first call and the map then lives
// until the program ends, so references and iterators taken from it stay valid across tests.
const std::map<std::string, std::string>& Golden() {
  static const std::map<std::string, std::string> golden = [] {
    std::map<std::string, std::string> g;
    std::istringstream in(peers::ReadWholeFile(kGoldenFile));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // The first tab splits the line: "Event/zero", a tab, then the JSON becomes one entry, and
      // later tabs would stay in the text. A line with no tab is skipped, and a repeated name
      // keeps its last text.
      const size_t tab = line.find('\t');
      if (tab != std::string::npos) g[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return g;
  }();
  return golden;
}

// An unknown name gives a marker that contains the name and is no JSON text, so the comparison in
// the calling test fails and shows which case is missing, where `at()` would throw.
std::string GoldenOf(const std::string& name) {
  auto it = Golden().find(name);
  return it == Golden().end() ? "<no golden " + name + ">" : it->second;
}

// Turns a failed encoding into text as well, so callers can compare the result with a golden
// directly and a failure message shows the error.
template <class T>
std::string Encode(const T& value) {
  kit::Result<std::string> text = EncodeJson(value);
  return text.ok() ? *text : "error: " + text.error().text();
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty text is found at every position and the loop would not
// end.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// The text a golden becomes after reading it back and writing it again: also, a "\ufffd" that
// stood for a byte of invalid UTF-8 is now the rune U+FFFD, which Go too writes as it is.
std::string AfterReading(std::string golden) {
  // The first literal is the six characters of the escape, the second the three UTF-8 bytes of the
  // same rune. The other escapes in the golden are left alone, since the writer has to produce
  // them again.
  ReplaceAll(golden, "\\ufffd", "\xEF\xBF\xBD");
  return golden;
}

// Reads into a fresh `T{}`, so a key the reader misses falls back to its default and shows up as a
// difference in the text. `T` has to be named by the caller, as nothing in the argument gives it
// away.
template <class T>
std::string RoundTrip(const std::string& json) {
  T value{};
  if (kit::Status s = DecodeJson(json, value); !s.ok()) return "decode error: " + s.error().text();
  return Encode(value);
}

// A text with every character class the writer treats specially (the Go program's `tricky`).
const std::string kTricky =
    "<b>&\"quoted\"\\ \xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8\xE2\x80\xA9 "
    "\t\n\x01 \xFF end";

// 18446744073709551615 has no exact double; it rounds to 2^64. An id that passes through a
// floating-point number on its way in or out therefore comes back changed or is refused, which
// smaller ids would not reveal.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
using Strings = std::vector<std::string>;

// Guards the loop over all goldens in the next test, which would pass without checking anything if
// the map were empty. The count is a lower bound, so adding cases does not break it.
TEST(RecordsGolden, FileIsComplete) {
  const auto& g = Golden();
  ASSERT_GE(g.size(), 60u) << "cannot read " << kGoldenFile;
  // `rfind` with position 0 can match at the very start only, which makes this a "starts with"
  // check on the header line that `Golden()` skips.
  EXPECT_EQ(peers::ReadWholeFile(kGoldenFile).rfind("# go", 0), 0u);
}

// Reads each golden into its record and writes it out again, so a field lost on either side
// changes the text. A mistake made alike in reader and writer, such as two swapped members, would
// pass here; the test after this one covers that by setting members by name.
TEST(RecordsGolden, EveryGoldenReadsBackAndWritesTheSame) {
  using Fn = std::function<std::string(const std::string&)>;
  // Maps the first part of a case name to the round trip for its type. A golden of a new type
  // needs an entry here, or the assertion in the loop below stops the test.
  const std::map<std::string, Fn> by_type = {
      {"Event", RoundTrip<Event>},
      {"AgentStatus", RoundTrip<AgentStatus>},
      {"AgentTaskStatus", RoundTrip<AgentTaskStatus>},
      {"AgentFeature", RoundTrip<AgentFeature>},
      {"ConfigData", RoundTrip<ConfigData>},
      {"ConfigElem", RoundTrip<ConfigElem>},
      {"Assert", RoundTrip<Assert>},
      {"TagsPayload", RoundTrip<TagsPayload>},
      {"Tag", RoundTrip<Tag>},
      {"Query", RoundTrip<Query>},
      {"QuerySample", RoundTrip<QuerySample>},
      {"ExplainError", RoundTrip<ExplainError>},
      {"RuleResult", RoundTrip<RuleResult>},
      {"Host", RoundTrip<Host>},
      {"hostList", RoundTrip<hostList>},
      {"Agent", RoundTrip<Agent>},
      {"agentList", RoundTrip<agentList>},
      {"HostAgents", RoundTrip<HostAgents>},
      {"HostAgentsRequest", RoundTrip<HostAgentsRequest>},
      {"HostAgentsResponse", RoundTrip<HostAgentsResponse>},
      {"Result", RoundTrip<Result>},
      {"Command", RoundTrip<Command>},
      {"commandContainer", RoundTrip<commandContainer>},
      {"HostMetrics", RoundTrip<HostMetrics>},
      {"MetricSeries", RoundTrip<MetricSeries>},
      {"MetricPoint", RoundTrip<MetricPoint>},
      {"Deadlock", RoundTrip<Deadlock>},
      {"DeadlockSample", RoundTrip<DeadlockSample>},
      {"WaitTypeExclusions", RoundTrip<WaitTypeExclusions>},
      {"HostID", RoundTrip<HostID>},
      {"list/Event", RoundTrip<std::vector<Event>>},
      {"list/AgentFeature", RoundTrip<std::vector<AgentFeature>>},
      {"list/Assert", RoundTrip<std::vector<Assert>>},
      {"list/Query", RoundTrip<std::vector<Query>>},
      {"list/QuerySample", RoundTrip<std::vector<QuerySample>>},
      {"map", RoundTrip<std::map<std::string, std::string>>},
  };
  for (const auto& [name, json] : Golden()) {
    // The longest type prefix that names this case.
    const Fn* fn = nullptr;
    size_t best = 0;
    for (const auto& [prefix, f] : by_type) {
      // The added "/" makes the prefix end at a whole name: "AgentStatus/zero" matches
      // "AgentStatus" but not "Agent", and "list/AgentFeature/empty" matches "list/AgentFeature".
      // A name without a case part, such as "list/Event", matches by equality.
      if ((name == prefix || name.rfind(prefix + "/", 0) == 0) && prefix.size() > best) {
        fn = &f;
        best = prefix.size();
      }
    }
    // Has to be an ASSERT, because the next line dereferences `fn`.
    ASSERT_NE(fn, nullptr) << "no record type for golden " << name;
    EXPECT_EQ((*fn)(json), AfterReading(json)) << name;
  }
}

// Checks the writer alone, from records filled in member by member. The values must be those the
// Go program uses under the same case name, so changing one means changing the Go program and the
// golden file with it.
TEST(RecordsGolden, RecordsBuiltHereWriteAsGo) {
  // Uses EXPECT, so one differing record does not hide the results of those after it. The case
  // name is printed because all failures report this same line.
  auto expect = [](const std::string& name, const std::string& got) {
    EXPECT_EQ(got, GoldenOf(name)) << name;
  };

  expect("Event/zero", Encode(Event{}));
  Event digest;
  digest.Start = ts::Ts(1700000000);
  digest.UUID = "0123456789abcdef";
  digest.Host = 42;
  digest.Type = "Agent Startup";
  digest.Group = "system";
  digest.Level = "info";
  // Digests are ids written as text, so this becomes the JSON string "1234", while the host above
  // stays a bare number.
  digest.Digest = 1234;
  digest.Message = "started";
  expect("Event/digest", Encode(digest));
  Event full;
  // The largest unsigned 32-bit value; a writer that went through a signed 32-bit number would
  // print -1.
  full.Start = ts::Ts(4294967295u);
  full.UUID = "u";
  full.Host = kMaxU64;
  full.Type = "Stall";
  full.Category = "stall";
  full.Group = "g";
  full.Metric = "mongo.ops";
  full.Duration = 12.5;
  full.Level = "warn";
  // Go switches to exponent form below 1e-6 and from 1e21 up. This value is just above the lower
  // limit and is written as 0.000001234; the two in the "floats" case below are past the limits
  // and come out as 1e+21 and 1e-7.
  full.Score = 0.000001234;
  full.Digest = kMaxU64;
  full.Message = kTricky;
  full.Meta = "{\"a\":1}";
  full.Action = "restart";
  full.Alert = 4294967295u;
  full.Internal = true;
  full.Resolved = true;
  expect("Event/full", Encode(full));
  Event floats;
  floats.Duration = 1e21;
  floats.Score = 1e-7;
  expect("Event/floats", Encode(floats));

  expect("AgentStatus/zero", Encode(AgentStatus{}));
  AgentStatus empty_tasks;
  empty_tasks.Pid = 1234;
  empty_tasks.Version = "1.8.438";
  empty_tasks.Started = ts::Ts(1700000000);
  empty_tasks.Sha = "abc123";
  empty_tasks.Ts = ts::Ts(1700000060);
  // Makes the list present but empty, which the list writer turns into []. In the zero case above
  // the optional holds no list at all, so the two states need a golden each.
  empty_tasks.Tasks.emplace();
  expect("AgentStatus/emptytasks", Encode(empty_tasks));
  AgentStatus tasks;
  tasks.Pid = -1;
  tasks.Version = "v";
  tasks.Started = ts::Ts(1);
  tasks.Sha = "s";
  tasks.Ts = ts::Ts(2);
  tasks.Tasks = {{"aggregator.SendToAggregator", "Running", "", ts::Ts(3)},
                 {"\xC3\xA9<>", "ExitedOK", kTricky, ts::Ts(0)}};
  expect("AgentStatus/tasks", Encode(tasks));

  // The attributes are not given in output order. Keys are written in byte order, so the empty key
  // comes first, then "Beta", "alpha" and "zeta": upper-case letters sort before lower-case ones.
  AgentFeature feature{"sampling",
                       "Query samples",
                       "enabled",
                       "ok",
                       "x",
                       {{"zeta", "1"}, {"alpha", "<2>"}, {"Beta", ""}, {"", "empty"}},
                       ts::Ts(1700000000)};
  expect("AgentFeature/full", Encode(feature));
  AgentFeature no_attributes;
  no_attributes.Name = "n";
  expect("AgentFeature/emptyattributes", Encode(no_attributes));

  expect("ConfigData/zero", Encode(ConfigData{}));
  ConfigData config;
  config.Elems = {{"api-token", {"<sensitive>", "cmdline", true}},
                  {"secret-key", {"secret", "cfgfile", false}},
                  {"plain", {"", "", false}},
                  {"absent", {}},
                  {"log-level", {"info", "api", false}}};
  expect("ConfigData/elems", Encode(config));
  expect("ConfigElem/zero", Encode(ConfigElem{}));
  // Sets both texts to "" instead of leaving the members at their defaults as the line above does.
  // For a member that can be absent these are different states.
  expect("ConfigElem/empty", Encode(ConfigElem{"", "", false}));

  expect("Assert/zero", Encode(Assert{}));
  // The values are matched to members by position, so reordering the members of the record changes
  // what is tested here. The last one is raw JSON: the spaces between its tokens must disappear in
  // the output, while the text inside its strings is kept.
  Assert assert{1,
                2,
                3,
                ts::Ts(4),
                ts::Ts(5),
                true,
                255,
                6,
                "a < b",
                kTricky,
                "critical",
                kMaxU64,
                R"( { "list" : [ "x<y" , 1.5 , null ] } )"};
  expect("Assert/full", Encode(assert));

  expect("TagsPayload/zero", Encode(TagsPayload{}));
  TagsPayload empty_tags;
  empty_tags.Additions.emplace();
  empty_tags.Removals.emplace();
  expect("TagsPayload/empty", Encode(empty_tags));
  TagsPayload tags_payload{std::vector<Tag>{{"env", "prod"}, {"rs", "<rs0>"}},
                           std::vector<std::string>{"old", "\xC3\xA9"}};
  expect("TagsPayload/full", Encode(tags_payload));

  using TagLists = std::map<std::string, std::optional<std::vector<std::string>>>;
  Query max_id{kMaxU64, ts::Ts(1700000000), "find", "db.c.find({a:?})", TagLists{}};
  expect("Query/maxid", Encode(max_id));
  // An absent list and an empty one in the same map: the entries are written as "empty":[] and
  // then "nil":null, in key order and not in the order given here.
  Query nil_tags{2, ts::Ts(), "", "", TagLists{{"nil", std::nullopt}, {"empty", Strings{}}}};
  expect("Query/niltags", Encode(nil_tags));
  // Keys are sorted but list elements are not: the entries come out as "<", "a", "b", "c", while
  // the list under "b" stays "2", "1".
  Query query_tags{
      1, ts::Ts(), "aggregate", kTricky,
      TagLists{
          {"b", Strings{"2", "1"}}, {"a", Strings{}}, {"c", std::nullopt}, {"<", Strings{"&"}}}};
  expect("Query/tags", Encode(query_tags));

  expect("QuerySample/zero", Encode(QuerySample{}));
  QuerySample abc;
  abc.Query = 99;
  abc.Database = "test";
  abc.User = "app";
  abc.Origin = "10.0.0.1";
  abc.ApplicationName = "MongoDB Shell";
  abc.Host = 7;
  abc.Ts = ts::Ts(1700000000);
  abc.Latency = 0.0125;
  // The sample text is a byte list, so it is written as base64: "abc" becomes "YWJj".
  abc.Text = "abc";
  // `Internal` stays out of the JSON. The reader never fills it, so the round trip over this same
  // golden would fail if the writer put it in the text.
  abc.Internal = {{"k", "v"}};
  expect("QuerySample/abc", Encode(abc));
  QuerySample empty_text;
  empty_text.Text.emplace();
  empty_text.FailedRules.emplace();
  expect("QuerySample/emptytext", Encode(empty_text));
  QuerySample sample;
  sample.Query = kMaxU64;
  sample.Database = "d";
  sample.User = "u";
  sample.Origin = "o";
  sample.ApplicationName = kTricky;
  sample.Host = 1;
  sample.Ts = ts::Ts(2);
  sample.Latency = 1e-7;
  // The byte FF is not valid UTF-8, but base64 carries it unchanged. In a plain text field the
  // same byte would be replaced by U+FFFD.
  sample.Text = "SELECT \xFF <x>";
  sample.Truncated = true;
  sample.SampleError = "too long";
  sample.SampleWarnings = 5;
  // nlohmann reads a braced list as an object when each element is a pair that starts with a text,
  // which is why `keyPattern` needs the double braces; with one pair it would be the array
  // ["a",1.0]. `children` fails that test and becomes an array. The 12 is an integer here but a
  // float after reading, and must be written as 12 both times.
  sample.Plan = {{"stage", "IXSCAN"},
                 {"keyPattern", {{"a", 1.0}}},
                 {"nReturned", 12},
                 {"children", {"x", nullptr, false}}};
  sample.FailedRules = std::vector<RuleResult>{{"r1", "no index"}, {"r2", ""}};
  sample.ExplainError = ExplainError{-13, "Unauthorized", "not authorized"};
  sample.ConnectionId = "conn42";
  sample.TextEmptyReason = "none";
  expect("QuerySample/full", Encode(sample));
  QuerySample empty_plan;
  // A default `nlohmann::json` is null, so an empty plan has to be asked for explicitly.
  empty_plan.Plan = nlohmann::json::object();
  empty_plan.ExplainError.emplace();
  expect("QuerySample/emptyplan", Encode(empty_plan));

  expect("Host/zero", Encode(Host{}));
  Host host;
  host.ID = kMaxU64;
  host.UUID = "5f0c-uuid";
  host.Created = ts::Ts(1600000000);
  host.Updated = ts::Ts(1600000001);
  host.LastSeen = ts::Ts(4294967295u);
  host.Parent = 7;
  host.Cluster = 9;
  host.Name = "db1:27017";
  host.DisplayName = "primary <1>";
  host.Bindings = std::vector<std::string>{"127.0.0.1:27017", ""};
  host.Type = "mongo";
  host.Description = "MongoDB 6.0 & more";
  host.Status = -3;
  // Elements can be any JSON value. The last one is an object by the same pair rule as the plan
  // above, and nlohmann keeps its keys sorted, so "a" is written before "z".
  host.Tags = std::vector<nlohmann::json>{
      "a", 1.5, true, nullptr, {{"z", "1"}, {"a", nlohmann::json::array()}}};
  host.Os = "linux";
  host.Arch = "amd64";
  host.Options = {{"b", "2"}, {"a", "1"}};
  host.Credentials = {{"user", "u"}, {"pass", "<p&w>"}};
  host.Discovered = ts::Ts(1);
  host.Hidden = true;
  host.IsNameUnique = true;
  expect("Host/full", Encode(host));
  Host empty_display;
  // The assignment makes the optional name present with no characters, which differs from the
  // absent name of the zero case.
  empty_display.DisplayName = "";
  empty_display.Bindings.emplace();
  empty_display.Tags.emplace();
  expect("Host/emptydisplayname", Encode(empty_display));
  Host h5;
  h5.ID = 5;
  h5.Name = "h5";
  expect("hostList/hosts", Encode(hostList{std::vector<Host>{host, h5}}));

  Agent agent;
  agent.Agent = "tq-mongo-metrics";
  agent.OsHost = 1;
  agent.TargetHost = 2;
  agent.Version = "1.8.438";
  agent.CurrentVersion = "1.8.437";
  agent.CDNPath = "/a/b";
  agent.Checksum = "abc";
  agent.ChecksumSha256 = "def";
  agent.AutoUpgrade = agent.IsSupervisor = agent.Running = agent.Enabled = agent.Active =
      agent.NeedsRestart = true;
  agent.CommandsPending = -1;
  agent.Status = "ok";
  agent.LastSuccessTs = ts::Ts(3);
  agent.LastErrorTs = ts::Ts(4);
  agent.LastErrorDesc = "x";
  agent.LastErrorEvent = "y";
  agent.LastSeen = ts::Ts(5);
  agent.Config = {{"k", "v"}};
  expect("Agent/full", Encode(agent));
  expect("agentList/full", Encode(agentList{std::vector<Agent>{agent}, -5}));
  HostAgents with_agents;
  with_agents.Host.ID = 1;
  with_agents.Agents = std::vector<Agent>{agent};
  HostAgents no_agents;
  no_agents.Agents.emplace();
  expect("HostAgentsRequest/full",
         Encode(HostAgentsRequest{3, std::vector<HostAgents>{with_agents, no_agents}}));
  expect("HostAgentsResponse/full",
         Encode(HostAgentsResponse{std::vector<HostAgents>{},
                                   std::vector<Result>{{200, ""}, {-1, "bad"}}}));
  expect("Command/full", Encode(Command{kMaxU64, "restart", "<ok>"}));
  HostMetrics metrics;
  metrics.Host = 1;
  // The points cover a zero time, the largest 32-bit time and floats small and large enough for
  // exponent form. The second series has no point list at all, as opposed to an empty one.
  metrics.Metrics = std::vector<MetricSeries>{
      {"a.b", ts::Ts(1700000000),
       std::vector<MetricPoint>{{0, 1.5}, {4294967295u, -1e-9}, {2, 1e300}}},
      {"c", ts::Ts(), std::nullopt}};
  expect("HostMetrics/full", Encode(metrics));
  // The explicit length 4 keeps the leading zero byte; built from the literal alone, the string
  // would end there and be empty. The four bytes 00 01 02 FF are written as "AAEC/w==".
  Deadlock deadlock{1,
                    2,
                    ts::Ts(3),
                    "mongo",
                    "d",
                    "6.0",
                    std::string("\0\x01\x02\xFF", 4),
                    {kMaxU64, 0},
                    {{4, "x"}, {}}};
  expect("Deadlock/full", Encode(deadlock));
  Deadlock empty_bytes;
  empty_bytes.Details.emplace();
  // One sample with an empty text and one with none, side by side, so the writer has to tell them
  // apart within one list.
  empty_bytes.Samples = {{1, ""}, {2, std::nullopt}};
  expect("Deadlock/emptybytes", Encode(empty_bytes));
  expect("Deadlock/zero", Encode(Deadlock{}));
  expect("DeadlockSample/emptytext", Encode(DeadlockSample{0, ""}));
  expect("DeadlockSample/zero", Encode(DeadlockSample{}));
  expect("WaitTypeExclusions/full",
         Encode(WaitTypeExclusions{std::vector<std::string>{"a", "b<"}}));
  // The smallest 64-bit integer has no positive counterpart in its type, so a writer that negates
  // first and prints digits afterwards would get it wrong.
  expect("HostID/full", Encode(HostID{std::numeric_limits<int64_t>::min(), "h", 4294967295u}));

  Event a, b;
  a.UUID = "a";
  a.Digest = 1;
  b.UUID = "b";
  b.Group = "system";
  expect("list/Event", Encode(std::vector<Event>{a, b}));
  expect("list/AgentFeature/empty", Encode(std::vector<AgentFeature>{}));
  expect("map/empty", Encode(std::map<std::string, std::string>{}));
  // The expected key order is "<", "A", "a", "b", "version" and last the two-byte letter, because
  // its first byte C3 is above all ASCII when bytes are compared as unsigned.
  expect("map/strings", Encode(std::map<std::string, std::string>{{"version", "6.0.1"},
                                                                  {"<", ">"},
                                                                  {"b", ""},
                                                                  {"a", kTricky},
                                                                  {"A", "upper"},
                                                                  {"\xC3\xA9", "e"}}));
}

// A failure here means that the Go program and the committed file disagree; it says nothing about
// the C++ writer, which the tests above compare with the file.
TEST(RecordsGoldenPeer, GoldenMatchesGo) {
  peers::ExpectGoOutputSameAsCommitted(kPeerDir, "records", kGoldenFile);
}

// ---------------------------------------------------------------------------------------------
// Values that have no JSON form.

TEST(RecordsEncode, NonFiniteValuesAreLeftOutAndLogged) {
  Event e;
  e.UUID = "u";
  e.Score = std::nan("");
  e.Duration = 2;
  // Has to exist before the encoding, since `EncodeJson` itself logs the line about dropped values
  // before it returns.
  log::ScopedCapture capture(log::kWarn);
  kit::Result<std::string> text = EncodeJson(e);
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(*text,
            R"({"start":0,"uuid":"u","host":0,"type":"","group":"","metric":"","duration":2,)"
            R"("level":"","digest":"0","message":"","meta":""})");
  EXPECT_THAT(capture.Lines(),
              ElementsAre("[WARN] API payload: left out 1 value(s) that JSON cannot hold: "
                          "score=NaN"));
  // Drops the line of the first encoding, so the check on the batch sees its own line only.
  capture.Clear();

  // One bad latency in a batch of samples costs that value only.
  std::vector<QuerySample> batch(3);
  for (size_t i = 0; i < batch.size(); ++i) {
    batch[i].Query = i + 1;
    batch[i].Latency = 0.5;
  }
  batch[1].Latency = -std::numeric_limits<double>::infinity();
  // The infinity sits inside an "any value" field. Only its key goes: "stage" stays in the plan,
  // and the log names the spot with index, field and key as [2].plan.cost.
  batch[2].Plan = {{"cost", std::numeric_limits<double>::infinity()}, {"stage", "COLLSCAN"}};
  text = EncodeJson(batch);
  const std::vector<std::string> batch_log = capture.Lines();
  capture.Clear();
  ASSERT_TRUE(text.ok());
  std::vector<QuerySample> back;
  ASSERT_TRUE(DecodeJson(*text, back).ok());
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].Latency, 0.5);
  EXPECT_EQ(back[1].Query, 2u);
  // The key was left out of the text, so the fresh record keeps its default of 0.
  EXPECT_EQ(back[1].Latency, 0);
  EXPECT_THAT(*text, Not(HasSubstr("\"latency\":-")));
  // The extra parentheses are needed because the preprocessor would split the macro arguments at
  // the comma inside the braces.
  EXPECT_EQ(back[2].Plan, (nlohmann::json{{"stage", "COLLSCAN"}}));
  EXPECT_THAT(batch_log, ElementsAre(HasSubstr("left out 2 value(s) that JSON cannot hold: "
                                               "[1].latency=-Inf, [2].plan.cost=+Inf")));

  // Nothing to report, no line.
  ASSERT_TRUE(EncodeJson(batch[0]).ok());
  EXPECT_THAT(capture.Lines(), IsEmpty());
}

// One bad record fails the whole list, even though the record before it is valid. This is stricter
// than for floats, where the value is dropped and the rest is sent.
TEST(RecordsEncode, InvalidRawObjectsFailTheEncoding) {
  Assert a;
  a.Objects = "{not json}";
  kit::Result<std::string> text = EncodeJson(std::vector<Assert>{Assert{}, a});
  ASSERT_FALSE(text.ok());
  EXPECT_THAT(text.error().text(), HasSubstr("invalid raw JSON"));
}

// ---------------------------------------------------------------------------------------------
// Reading.

TEST(RecordsDecode, FollowsTheServiceDecoder) {
  Host h;
  // One text for several rules: a null optional, an unknown key with nested content to skip, two
  // keys that differ from their fields in case, and words after the closing brace that must not
  // cause an error.
  ASSERT_TRUE(DecodeJson(R"({"id":5,"displayName":null,"unknown":{"deep":[1,2]},"NAME":"x",)"
                         R"("Tags":[1,"a"],"options":{"a":"1"}} trailing words)",
                         h)
                  .ok());
  EXPECT_EQ(h.ID, 5u);
  EXPECT_FALSE(h.DisplayName.has_value());
  EXPECT_EQ(h.Name, "x");  // keys match ignoring case when nothing matches exactly
  ASSERT_TRUE(h.Tags.has_value());
  EXPECT_EQ(*h.Tags, (std::vector<nlohmann::json>{1.0, "a"}));
  // The comparison above cannot show this, since nlohmann treats the integer 1 and the float 1.0
  // as equal.
  EXPECT_TRUE((*h.Tags)[0].is_number_float());  // any values read numbers as floats
  EXPECT_FALSE(h.Bindings.has_value());

  // Missing keys keep what was there; null leaves plain fields alone and clears lists.
  AgentStatus s;
  s.Version = "kept";
  // Starts with a list present, so that the null in the text has something to remove.
  s.Tasks = std::vector<AgentTaskStatus>{{}};
  ASSERT_TRUE(DecodeJson(R"({"pid":7,"sha":null,"tasks":null})", s).ok());
  EXPECT_EQ(s.Pid, 7);
  EXPECT_EQ(s.Version, "kept");
  EXPECT_FALSE(s.Tasks.has_value());

  Event e;
  ASSERT_TRUE(
      DecodeJson(R"({"digest":"18446744073709551615","text":"x","start":4294967295})", e).ok());
  EXPECT_EQ(e.Digest, kMaxU64);
  EXPECT_EQ(e.Start.value(), 4294967295u);

  QuerySample q;
  ASSERT_TRUE(
      DecodeJson(R"({"text":"YWJj","Internal":{"k":"dg=="},"FAILEDRULES":[{"id":"r"}]})", q).ok());
  EXPECT_EQ(q.Text, "abc");
  EXPECT_TRUE(q.Internal.empty());  // never read
  ASSERT_TRUE(q.FailedRules.has_value());
  EXPECT_EQ((*q.FailedRules)[0].Id, "r");

  // A byte list is absent after null and present after "", as in Go.
  ASSERT_TRUE(DecodeJson(R"({"text":null})", q).ok());
  EXPECT_FALSE(q.Text.has_value());
  ASSERT_TRUE(DecodeJson(R"({"text":""})", q).ok());
  // An absent optional never equals "", so this one comparison checks both that the bytes are
  // present and that there are none.
  EXPECT_EQ(q.Text, "");
  Query tagged;
  ASSERT_TRUE(DecodeJson(R"({"tags":{"a":null,"b":[]}})", tagged).ok());
  ASSERT_TRUE(tagged.Tags.has_value());
  EXPECT_FALSE(tagged.Tags->at("a").has_value());
  EXPECT_EQ(tagged.Tags->at("b"), Strings{});

  // Bytes that are not UTF-8 read as U+FFFD.
  Tag t;
  // An ordinary literal, because \xFF has to become a real byte; in a raw string it would stay
  // four characters, which is not a valid JSON escape.
  ASSERT_TRUE(DecodeJson("{\"key\":\"a\xFF\"}", t).ok());
  EXPECT_EQ(t.Key, "a\xEF\xBF\xBD");
}

TEST(RecordsDecode, ErrorsNameTheField) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Numbers fail by sign, by fraction or by range: 4294967296 is one more than a uint32 holds. The
  // quoted digest has two errors, one for text that is no number at all ("abc") and one for text
  // that starts as one ("12x"). An error at the top level names the type alone, as no field is
  // being read. Offsets count from 0, so the brace after the colon in {"host":} is at 8.
  const Case event_cases[] = {
      {R"({"host":"12"})",
       "json: cannot unmarshal string into Go struct field Event.host of type uint64"},
      {R"({"host":-1})",
       "json: cannot unmarshal number -1 into Go struct field Event.host of type uint64"},
      {R"({"host":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Event.host of type uint64"},
      {R"({"digest":1234})",
       "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into uint64"},
      {R"({"digest":"abc"})",
       R"(json: invalid use of ,string struct tag, trying to unmarshal "abc" into uint64)"},
      {R"({"digest":"12x"})",
       "json: cannot unmarshal number 12x into Go struct field Event.digest of type uint64"},
      {R"({"alert":4294967296})",
       "json: cannot unmarshal number 4294967296 into Go struct field Event.alert of type uint32"},
      {R"({"score":"1"})",
       "json: cannot unmarshal string into Go struct field Event.score of type float64"},
      {R"({"internal":1})",
       "json: cannot unmarshal number into Go struct field Event.internal of type bool"},
      {R"([])", "json: cannot unmarshal array into Go value of type api_client.Event"},
      {"", "EOF"},
      {"  \n", "EOF"},
      {R"({"host":1)", "unexpected EOF"},
      {R"({"host":})", "invalid character '}' looking for beginning of value at offset 8"},
  };
  for (const Case& c : event_cases) {
    Event e;
    kit::Status s = DecodeJson(c.json, e);
    ASSERT_FALSE(s.ok()) << c.json;
    EXPECT_EQ(s.error().text(), c.error) << c.json;
  }

  // The first error is returned; the other fields are still read.
  AgentStatus status;
  // The error names the innermost record but the whole field path, "AgentTaskStatus.tasks.ts". The
  // fields around the bad one, in the same list element and in the outer record, must still be
  // filled in.
  kit::Status s = DecodeJson(R"({"pid":1,"tasks":[{"name":"a","ts":"x"}],"version":"v"})", status);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "json: cannot unmarshal string into Go struct field AgentTaskStatus.tasks.ts of type "
            "ts.Ts");
  EXPECT_EQ(status.Version, "v");
  ASSERT_TRUE(status.Tasks.has_value());
  EXPECT_EQ((*status.Tasks)[0].Name, "a");

  Assert a;
  s = DecodeJson(R"({"suppressed":256})", a);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().text(), HasSubstr("Assert.suppressed of type uint8"));

  QuerySample q;
  // Base64 comes in groups of four characters, so "YWJ" breaks off at byte 3, where the fourth is
  // due. This error carries no field name, unlike the type error below.
  s = DecodeJson(R"({"text":"YWJ"})", q);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "illegal base64 data at input byte 3");
  s = DecodeJson(R"({"text":5})", q);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "json: cannot unmarshal number into Go struct field QuerySample.text of type []uint8");

  // Plain maps need text values; the cluster reply needs integers.
  std::map<std::string, std::string> config;
  // Map values are not record fields, so the error says "Go value". The map reader stores an entry
  // even when its value failed to read, so after an error the map can hold more than the good
  // entries.
  s = DecodeJson(R"({"a":"1","b":2})", config);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "json: cannot unmarshal number into Go value of type string");
  EXPECT_EQ(config.at("a"), "1");
  std::map<std::string, int64_t> cluster;
  ASSERT_TRUE(DecodeJson(R"({"cluster":42})", cluster).ok());
  EXPECT_EQ(cluster.at("cluster"), 42);
  EXPECT_FALSE(DecodeJson(R"({"cluster":42,"name":"rs0"})", cluster).ok());

  // Nesting deeper than the writer's limit is refused before anything is read.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  Host h;
  s = DecodeJson("{\"tags\":" + deep + "}", h);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().text(), HasSubstr("exceeded max depth"));
}

// The first case is the one that can be explained; each of the others changes one thing in it:
// truncated, a sample error, an empty text or no text.
TEST(QuerySample, CanExplain) {
  struct Case {
    bool truncated;
    std::string error;
    std::optional<std::string> text;
    bool want;
  };
  const Case cases[] = {
      {false, "", "db.c.find()", true},     {true, "", "db.c.find()", false},
      {false, "bad", "db.c.find()", false}, {false, "", "", false},
      {false, "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    QuerySample q;
    q.Truncated = c.truncated;
    q.SampleError = c.error;
    q.Text = c.text;
    // The inputs are printed because all cases fail on this same line. For the text it prints only
    // whether there is one, so a 1 with the other inputs clear can be the first case or the empty
    // text.
    EXPECT_EQ(q.CanExplain(), c.want) << c.truncated << " " << c.error << " " << c.text.has_value();
  }
}

}  // namespace
}  // namespace tq::api
