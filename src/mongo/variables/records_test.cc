// The flattening of server replies into variables: the generic flattener, the profiler keys,
// the JSON renderings of the replica-set status and configuration, and the DNS alias check.
#include "mongo/variables/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/log/capture.h"
#include "mongo/cmd/document.h"
#include "mongo/variables/dns.h"
#include "mongo/variables/readers.h"
#include "mongo/variables/test_util.h"

namespace tq::variables {
namespace {

using testing::TableResolver;

// Uses EXPECT because GoogleTest's ASSERT macros need a function that returns void. After bad
// input the failure shows the text and the test goes on with an empty document.
cmd::Document Json(std::string_view text) {
  kit::Result<cmd::Document> d = cmd::Document::FromJson(text);
  EXPECT_TRUE(d.ok()) << text;
  return d.ok() ? *d : cmd::Document();
}

// Compares the complete map, so an extra key fails just as a missing one does. 9007199254740993 is
// 2^53 + 1, which a double cannot hold, so its row shows that integers do not pass through
// floating point. In the last row eight entries give six keys, as null and the minimum key write
// nothing.
TEST(AddOptionsTest, FlattensDocumentsArraysAndScalars) {
  struct Case {
    const char* parsed;
    Vars want;
    // The expected return value. For the row with k and j it adds up as 1 for the first element, 1
    // + 2 for the second, where j writes its element and its count, and 1 for the outer count: 5.
    int written;
  } cases[] = {
      {R"({"net": {"bindIp": "127.0.0.1", "port": 27017}})",
       {{"p_net_bindIp", "127.0.0.1"}, {"p_net_port", "27017"}},
       2},
      {R"({"x": ["a", "b"]})", {{"p_x_0", "a"}, {"p_x_1", "b"}, {"p_x_count", "2"}}, 3},
      {R"({"x": []})", {}, 0},
      {R"({"x": {}})", {}, 0},
      // Elements that write nothing give no count either.
      {R"({"x": [[], {}, null]})", {}, 0},
      // The count is the number of elements, not of keys written.
      {R"({"x": [null, "a"]})", {{"p_x_1", "a"}, {"p_x_count", "2"}}, 2},
      {R"({"x": [{"k": 1}, {"k": 2, "j": [true]}]})",
       {{"p_x_0_k", "1"},
        {"p_x_1_k", "2"},
        {"p_x_1_j_0", "true"},
        {"p_x_1_j_count", "1"},
        {"p_x_count", "2"}},
       5},
      {R"({"f": {"$numberDouble": "1000000"}, "g": 0.5, "h": {"$numberDouble": "27017"},
           "i": 0.00001, "j": 1234567.0, "k": {"$numberLong": "9007199254740993"}, "b": false})",
       {{"p_f", "1e+06"},
        {"p_g", "0.5"},
        {"p_h", "27017"},
        {"p_i", "1e-05"},
        {"p_j", "1.234567e+06"},
        {"p_k", "9007199254740993"},
        {"p_b", "false"}},
       7},
      {R"({"oid": {"$oid": "5f2bfca8b159a9f5915082f9"},
           "d": {"$date": {"$numberLong": "1601626042162"}},
           "ts": {"$timestamp": {"t": 1601384207, "i": 3}},
           "dec": {"$numberDecimal": "0.10"},
           "re": {"$regularExpression": {"pattern": "^a", "options": "i"}},
           "bin": {"$binary": {"base64": "AQI=", "subType": "00"}},
           "n": null, "min": {"$minKey": 1}})",
       {{"p_oid", "5f2bfca8b159a9f5915082f9"},
        {"p_d", "2020-10-02T08:07:22.162Z"},
        {"p_ts", "Timestamp(1601384207, 3)"},
        {"p_dec", "0.10"},
        {"p_re", "/^a/i"},
        {"p_bin", "AQI="}},
       6},
  };
  for (const Case& c : cases) {
    // Names the row by its JSON in failure messages, since the line number is the same for all
    // rows.
    SCOPED_TRACE(c.parsed);
    Vars got;
    cmd::Document doc = Json(c.parsed);
    EXPECT_EQ(addOptions(doc.view(), "p", got), c.written);
    EXPECT_EQ(got, c.want);
  }
}

TEST(AddOptionsTest, StopsAtTheNestingLimit) {
  // Builds from the inside out: nested(2) is {a: {a: {leaf: 1}}}.
  auto nested = [](int levels) {
    cmd::Document doc = cmd::Document().Append("leaf", 1);
    for (int i = 0; i < levels; ++i) doc = cmd::Document().Append("a", doc);
    return doc;
  };
  Vars got;
  // The root is at depth 0 and the document with the leaf at 150. The walk stops at the container
  // of depth 100 before it meets a scalar, so nothing is written.
  EXPECT_EQ(addOptions(nested(150).view(), "p", got), 0);
  EXPECT_TRUE(got.empty());
  // The map is still empty from the first call, so the single key comes from this one. The
  // innermost document is at depth 20, well inside the limit.
  EXPECT_EQ(addOptions(nested(20).view(), "p", got), 1);
  EXPECT_EQ(got.size(), 1u);
}

TEST(CmdLineOptsTest, WritesArgumentsInOrderThenTheParsedOptions) {
  CmdLineOpts opts;
  // The reply is a temporary that ends with this statement, so LoadToMap below works from what the
  // record itself holds.
  ASSERT_TRUE(DecodeBson(Json(R"({"argv": ["mongod", "--config", "/etc/mongod.conf"],
      "parsed": {"config": "/etc/mongod.conf",
                 "systemLog": {"component": {"command": {"verbosity": 1}}}}, "ok": 1.0})")
                             .view(),
                         &opts)
                  .ok());
  Vars got;
  opts.LoadToMap(got);
  // Every level between parsed and verbosity adds its name to the key. ok gets no key, so it is
  // checked apart, where 1.0 has become 1.
  EXPECT_EQ(got, (Vars{{"opts_cmdline_count", "3"},
                       {"opts_cmdline_0", "mongod"},
                       {"opts_cmdline_1", "--config"},
                       {"opts_cmdline_2", "/etc/mongod.conf"},
                       {"opts_parsed_config", "/etc/mongod.conf"},
                       {"opts_parsed_systemLog_component_command_verbosity", "1"}}));
  EXPECT_EQ(opts.ok, 1);
}

// Covers each branch of the rate's text. 0.0004 and 0.9999 lie in the middle range and round to
// 0.000 and 1.000, which differ in form from the fixed texts 0 and 1.
TEST(ProfilingStatusTest, SampleRateAndLevels) {
  struct Case {
    double rate;
    const char* want;
  } cases[] = {{0.25, "0.250"}, {0, "1"},          {1, "1"},         {2.5, "1"},
               {-1, "0"},       {0.0004, "0.000"}, {0.9999, "1.000"}};
  for (const Case& c : cases) {
    // Designated initializers must follow the declaration order of the fields, so reordering the
    // struct breaks this line.
    ProfilingStatus p{.slowms = 250, .sample_rate = c.rate, .was = 2, .ok = 1};
    Vars got;
    p.LoadToMap(got);
    EXPECT_EQ(got, (Vars{{"profiler_slow_query_ms", "250"},
                         {"profiler_level", "2"},
                         {"profiler_sample_rate", c.want}}))
        << c.rate;
  }
}

TEST(ProfilingStatusTest, DecodingKeepsTheStartValuesOfAbsentKeys) {
  ProfilingStatus p;
  // Differs from the field's initial 0, so a decoder that reset the field would be noticed.
  p.slowms = -1;
  ASSERT_TRUE(DecodeBson(Json(R"({"was": 1, "ok": 1})").view(), &p).ok());
  EXPECT_EQ(p.slowms, -1);
  EXPECT_EQ(p.was, 1);
  // Now the key is present with 0, which has to replace the -1: presence decides, not the value.
  ASSERT_TRUE(DecodeBson(Json(R"({"slowms": 0})").view(), &p).ok());
  EXPECT_EQ(p.slowms, 0);
}

// The reply holds more than the output may show: date, uptime and optimeDate must not appear. The
// second member has no self and gets false, health 1.0 comes out as 1, and the set name holds the
// three characters that are escaped.
TEST(ReplSetJsonTest, StatusKeepsTheListedFieldsInOrder) {
  ReplSetStatus status;
  // The js delimiter is needed because the state text ends in a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  ASSERT_TRUE(DecodeBson(Json(R"js({"set": "rs<&>", "date": {"$date": 1601626042162}, "myState": 1,
      "term": {"$numberLong": "24"}, "heartbeatIntervalMillis": {"$numberLong": "2000"},
      "members": [{"_id": 0, "name": "a:1", "health": 1.0, "state": 1, "stateStr": "PRIMARY",
                   "uptime": 10, "self": true, "optimeDate": {"$date": 0}},
                  {"_id": 1, "name": "b:1", "health": 0.0, "state": 8,
                   "stateStr": "(not reachable/healthy)", "uptime": 0}],
      "ok": 1.0})js")
                             .view(),
                         &status)
                  .ok());
  kit::Result<std::string> json = ReplSetStatusJSON(status);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            R"({"set":"rs\u003c\u0026\u003e","myState":1,"term":24,"heartbeatIntervalMillis":2000,)"
            R"("members":[{"_id":0,"name":"a:1","health":1,"state":1,"stateStr":"PRIMARY",)"
            R"("self":true},{"_id":1,"name":"b:1","health":0,"state":8,)"
            R"js("stateStr":"(not reachable/healthy)","self":false}],"ok":1})js");

  // A default record has no member list, so members is null and not [].
  ReplSetStatus empty;
  EXPECT_EQ(*ReplSetStatusJSON(empty),
            R"({"set":"","myState":0,"term":0,"heartbeatIntervalMillis":0,"members":null,"ok":0})");
}

// The first member has tags out of key order and a fractional priority; the second has empty tags
// and lacks several fields. Expected are dc before zone, priority 0, {} for the empty tags, and
// false or 0 for what is missing. Inside getLastErrorModes 1.5 stays as it is, since map values
// are written by their BSON type.
TEST(ReplSetJsonTest, ConfigMapsInKeyOrderAbsentAsNullEmptyAsEmpty) {
  ReplSetConfigReply reply;
  ASSERT_TRUE(DecodeBson(Json(R"({"config": {"_id": "rs0", "version": 3,
      "protocolVersion": {"$numberLong": "1"}, "writeConcernMajorityJournalDefault": true,
      "members": [
        {"_id": 0, "host": "a:27017", "arbiterOnly": false, "buildIndexes": true,
         "hidden": false, "priority": 0.5, "tags": {"zone": "<east&>", "dc": "ny"},
         "slaveDelay": {"$numberLong": "0"}, "votes": 1},
        {"_id": 1, "host": "b:27017", "priority": 2, "tags": {}}],
      "settings": {"chainingAllowed": true, "heartbeatIntervalMillis": 2000,
        "heartbeatTimeoutSecs": 10, "electionTimeoutMillis": 10000, "catchUpTimeoutMillis": -1,
        "getLastErrorModes": {"multiDC": {"dc": 2}, "any": {"dc": 1.5}},
        "replicaSetId": {"$oid": "5f2bfca8b159a9f5915082f9"}}}, "ok": 1})")
                             .view(),
                         &reply)
                  .ok());
  EXPECT_EQ(reply.ok, 1);
  kit::Result<std::string> json = ReplSetConfigJSON(reply.config);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            R"({"_id":"rs0","version":3,"protocolVersion":1,)"
            R"("writeConcernMajorityJournalDefault":true,"configsvr":false,"members":[)"
            R"({"_id":0,"host":"a:27017","arbiterOnly":false,"buildIndexes":true,"hidden":false,)"
            R"("priority":0,"tags":{"dc":"ny","zone":"\u003ceast\u0026\u003e"},"slaveDelay":0,)"
            R"("votes":1},)"
            R"({"_id":1,"host":"b:27017","arbiterOnly":false,"buildIndexes":false,)"
            R"("hidden":false,"priority":2,"tags":{},"slaveDelay":0,"votes":0}],)"
            R"("Settings":{"chainingAllowed":true,"heartbeatIntervalMillis":2000,)"
            R"("heartbeatTimeoutSecs":10,"electionTimeoutMillis":10000,)"
            R"("catchUpTimeoutMillis":-1,"getLastErrorModes":{"any":{"dc":1.5},)"
            R"("multiDC":{"dc":2}},"getLastErrorDefaults":null,)"
            R"("replicaSetId":"5f2bfca8b159a9f5915082f9"}})");

  // Without any decoding the settings object still appears with all its fields, its two maps as
  // null.
  ReplSetConfig empty;
  EXPECT_EQ(*ReplSetConfigJSON(empty),
            R"({"_id":"","version":0,"protocolVersion":0,)"
            R"("writeConcernMajorityJournalDefault":false,"configsvr":false,"members":null,)"
            R"("Settings":{"chainingAllowed":false,"heartbeatIntervalMillis":0,)"
            R"("heartbeatTimeoutSecs":0,"electionTimeoutMillis":0,"catchUpTimeoutMillis":0,)"
            R"("getLastErrorModes":null,"getLastErrorDefaults":null,"replicaSetId":""}})");
}

// JSON has no form for NaN, so x disappears together with its key while its neighbour w stays.
TEST(ReplSetJsonTest, ANonFiniteMapValueIsLeftOutWithAWarning) {
  ReplSetConfigReply reply;
  ASSERT_TRUE(DecodeBson(Json(R"({"config": {"_id": "rs0",
      "settings": {"getLastErrorDefaults": {"w": 1, "x": {"$numberDouble": "NaN"}}}}})")
                             .view(),
                         &reply)
                  .ok());
  // Has to be in place before the rendering, because the warning is logged during that call.
  log::ScopedCapture capture;
  kit::Result<std::string> json = ReplSetConfigJSON(reply.config);
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find(R"("getLastErrorDefaults":{"w":1})"), std::string::npos) << *json;
  // The path starts with the output key Settings, not the reply's settings. Comparing the full
  // list also rules out a second line.
  EXPECT_EQ(capture.LinesWithoutPid(),
            std::vector<std::string>{
                "[WARN] replica set config: NaN at Settings.getLastErrorDefaults.x left out"});
}

// The members cover the outcomes of the host check: a name that is its own canonical name, an
// alias, two addresses, a name that does not resolve and a host without a port. The last two get
// no key.
TEST(ReplSetConfigTest, MembersGetAnAliasKeyUnlessTheirHostCannotBeChecked) {
  ReplSetConfigReply reply;
  ASSERT_TRUE(DecodeBson(Json(R"({"config": {"_id": "rs0", "members": [
      {"_id": 0, "host": "db0.example:27017"},
      {"_id": 1, "host": "db1.example:27017"},
      {"_id": 2, "host": "10.0.0.3:27017"},
      {"_id": 3, "host": "[fe80::1]:27017"},
      {"_id": 4, "host": "gone.example:27017"},
      {"_id": 5, "host": "no-port"}]}, "ok": 1})")
                             .view(),
                         &reply)
                  .ok());
  TableResolver dns;
  // gone.example has no entry, so its lookup fails. db0 comes back as itself plus a dot, which
  // does not make it an alias; db1 comes back under another name, which does.
  dns.canonical = {{"db0.example", "db0.example."}, {"db1.example", "node7.example..."}};
  log::ScopedCapture capture;
  Vars got;
  reply.config.LoadToMap(got, dns);
  EXPECT_EQ(got.at("repl_set_members_count"), "6");
  EXPECT_TRUE(got.count("repl_set_config"));
  EXPECT_EQ(got.at("repl_set_member_0_is_cname"), "false");
  EXPECT_EQ(got.at("repl_set_member_1_is_cname"), "true");
  EXPECT_EQ(got.at("repl_set_member_2_is_cname"), "false");
  EXPECT_EQ(got.at("repl_set_member_3_is_cname"), "false");
  EXPECT_EQ(got.count("repl_set_member_4_is_cname"), 0u);
  EXPECT_EQ(got.count("repl_set_member_5_is_cname"), 0u);
  // One count, one configuration and four alias keys.
  EXPECT_EQ(got.size(), 6u);
  EXPECT_EQ(dns.lookups(), 3);  // the addresses are not looked up
  // The lines follow member order: member 4 fails in the lookup, member 5 already in the split.
  EXPECT_EQ(capture.LinesWithoutPid(),
            (std::vector<std::string>{
                "[DEBUG] error checking if cname: lookup gone.example: Name or service not known",
                "[WARN] error parsing member.Host: address no-port: missing port in address"}));
}

// a.example and d.example equal their canonical names once trailing dots are gone, so neither is
// an alias. A.example differs from its canonical name only in case and still counts as one.
TEST(IsCnameTest, ComparesTheCanonicalNameWithoutTrailingDotsExactly) {
  TableResolver dns;
  dns.canonical = {{"a.example", "a.example."},
                   {"b.example", "c.example."},
                   {"A.example", "a.example."},
                   {"d.example", "d.example"}};
  EXPECT_FALSE(*isCNAME("a.example", dns));
  EXPECT_TRUE(*isCNAME("b.example", dns));
  EXPECT_TRUE(*isCNAME("A.example", dns));  // byte for byte
  EXPECT_FALSE(*isCNAME("d.example", dns));
  EXPECT_FALSE(*isCNAME("192.168.1.1", dns));
  EXPECT_FALSE(*isCNAME("::1", dns));
  // Six calls but four lookups, as the two addresses are answered without the resolver. This must
  // stay above the x.example call, which adds a lookup of its own.
  EXPECT_EQ(dns.lookups(), 4);
  // An unknown name gives an error, not false; ReplSetConfig::LoadToMap relies on that to leave
  // the key out.
  kit::Result<bool> missing = isCNAME("x.example", dns);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "lookup x.example: Name or service not known");
}

// The texts differ in wording and case, and three of the four recognised errors carry text only,
// so the text must be enough.
TEST(IsNoCmdTest, RecognisesUnknownCommandTexts) {
  EXPECT_TRUE(isNoCmd(kit::Error("(CommandNotFound) no such command: 'profile'", 59)));
  EXPECT_TRUE(isNoCmd(kit::Error("Unrecognized Command: profile")));
  EXPECT_TRUE(isNoCmd(kit::Error("bad cmd")));
  EXPECT_TRUE(isNoCmd(kit::Error("unsupported command")));
  EXPECT_FALSE(isNoCmd(kit::Error("(Unauthorized) not authorized on admin")));
  // Success is accepted too and gives false, so a caller can pass a status without testing it
  // first.
  EXPECT_FALSE(isNoCmd(kit::Ok()));
}

}  // namespace
}  // namespace tq::variables
