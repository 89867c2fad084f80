// The replay server's query load from a recorded server log, as the agent's driver sees it:
// the getLog ring, system.profile rows found with the profiler's projection and time window,
// the top counters and the profile command; and the reading of log lines of both forms.
#include "support/mongo/server_log.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mongo/cmd/connector.h"
#include "mongo/cmd/replay_test_util.h"
#include "support/mongo/replay_server.h"

namespace tq::mongoreplay {
namespace {

using cmd::Document;
using cmd::DocView;
using Count = std::pair<int64_t, int64_t>;  // operations and microseconds

// The gzip fixture behind the JSON tests. The exact numbers further down, such as 27995 lines or
// 176 inserts in the first 400, were counted on this file and change with it.
const std::string kJsonLog = std::string(TQ_SOURCE_DIR) +
                             "/tests/fixtures/mongo/logs/json/hatchet/sample-mongod_6.0.11.log.gz";
// The plain-text fixture. It holds 66 operations, and the per-database counts of the profile test
// add up to the same: 18 + 23 + 21 + 4.
const std::string kTextLog =
    std::string(TQ_SOURCE_DIR) + "/tests/fixtures/mongo/logs/text/mtools/mongod_4.0.10.log";

// A find line of the 6.0.11 log, a WRITE statement and an update command of the same log, and
// lines of the 4.0.10 text log.
constexpr char kJsonFind[] =
    R"({"t":{"$date":"2023-09-23T16:25:13.475-04:00"},"s":"I",  "c":"COMMAND",  "id":51803,   "ctx":"conn225","msg":"Slow query","attr":{"type":"command","ns":"testdb.vehicles","appName":"Keyhole Lib","command":{"find":"vehicles","filter":{"color":"Red"},"projection":{"_id":0,"color":1,"brand":11},"sort":{"brand":-1},"lsid":{"id":{"$uuid":"ce6eb0b2-d85f-4ab2-a0dd-c3f0fc889b17"}},"$db":"testdb"},"planSummary":"IXSCAN { color: 1, brand: 1 }","cursorid":454407657411521589,"keysExamined":101,"docsExamined":0,"fromMultiPlanner":true,"numYields":0,"nreturned":101,"queryHash":"7C953B42","planCacheKey":"8F9FC8CC","queryFramework":"classic","reslen":4397,"locks":{"FeatureCompatibilityVersion":{"acquireCount":{"r":1}},"Global":{"acquireCount":{"r":1}},"Mutex":{"acquireCount":{"r":1}}},"storage":{"data":{"bytesRead":237273,"timeReadingMicros":56}},"remote":"172.31.255.125:62755","protocol":"op_msg","durationMillis":90}})";
// The type member says update and the command holds one statement (q, u), with no "$db" inside, so
// the database has to come from ns.
constexpr char kJsonUpdate[] =
    R"({"t":{"$date":"2023-09-23T16:25:13.420-04:00"},"s":"I",  "c":"WRITE",    "id":51803,   "ctx":"conn22","msg":"Slow query","attr":{"type":"update","ns":"testdb.dealers","appName":"Keyhole Lib","command":{"q":{"_id":"DEALER-1"},"u":{"$set":{"name":"Atlanta Auto"}},"multi":false,"upsert":true},"planSummary":"IDHACK","keysExamined":1,"docsExamined":1,"nMatched":1,"nModified":0,"nUpserted":0,"numYields":0,"locks":{},"remote":"100.64.208.33:62748","durationMillis":7}})";
// The command around the statement above, logged on the same connection a millisecond later.
// Taking it as an operation too would count one update twice.
constexpr char kJsonUpdateCommand[] =
    R"({"t":{"$date":"2023-09-23T16:25:13.421-04:00"},"s":"I",  "c":"COMMAND",  "id":51803,   "ctx":"conn22","msg":"Slow query","attr":{"type":"command","ns":"testdb.$cmd","appName":"Keyhole Lib","command":{"update":"dealers","ordered":true,"$db":"testdb"},"numYields":0,"reslen":60,"locks":{},"remote":"100.64.208.33:62748","protocol":"op_msg","durationMillis":8}})";
// A command that failed, on "admin.$cmd": the collection must come out empty, and the error
// members must survive into the profile row.
constexpr char kJsonHello[] =
    R"({"t":{"$date":"2023-09-23T16:25:03.588-04:00"},"s":"I",  "c":"COMMAND",  "id":51803,   "ctx":"conn10","msg":"Slow query","attr":{"type":"command","ns":"admin.$cmd","appName":"mongosh 2.0.1","command":{"hello":1,"$db":"admin"},"numYields":0,"ok":0,"errMsg":"operation was interrupted because a client disconnected","errName":"ClientDisconnect","errCode":279,"reslen":147,"locks":{},"remote":"100.64.208.33:62718","protocol":"op_msg","durationMillis":19}})";
// Has the COMMAND component, yet neither a namespace nor a command, so the component alone cannot
// mark a line as an operation.
constexpr char kJsonSettings[] =
    R"({"t":{"$date":"2023-09-23T16:25:01.573-04:00"},"s":"I",  "c":"COMMAND",  "id":48742,   "ctx":"conn12","msg":"Profiler settings changed","attr":{"from":{"level":0},"to":{"level":0}}})";
// Nested documents follow the command as well (locks, storage), and the application name contains
// a blank, so the line cannot simply be split at blanks or at the last brace.
constexpr char kTextFind[] =
    R"(2019-06-18T12:03:05.860+0100 I COMMAND  [conn2] command local.startup_log appName: "MongoDB Shell" command: find { find: "startup_log", filter: {}, lsid: { id: UUID("edbf6089-da9b-4dfd-8af0-a55a0e525d27") }, $db: "local" } planSummary: COLLSCAN keysExamined:0 docsExamined:1 cursorExhausted:1 numYields:0 nreturned:1 allowDiskUse: False reslen:1912 locks:{ Global: { acquireCount: { r: 1 } }, Database: { acquireCount: { r: 1 } }, Collection: { acquireCount: { r: 1 } } } storage:{} protocol:op_msg 1ms)";
// A statement line has no command name between "command:" and the brace, and its context is a
// server thread instead of a connection.
constexpr char kTextUpdate[] =
    R"(2019-06-18T12:08:59.026+0100 I WRITE    [LogicalSessionCacheRefresh] update config.system.sessions command: { q: { _id: { id: UUID("edbf6089-da9b-4dfd-8af0-a55a0e525d27") } }, u: { $currentDate: { lastUse: true } }, multi: false, upsert: true } planSummary: IXSCAN { _id: 1 } keysExamined:1 docsExamined:1 nMatched:1 nModified:1 keysInserted:1 keysDeleted:1 numYields:0 locks:{ Global: { acquireCount: { r: 1, w: 1 } } } storage:{} 12ms)";
// A COMMAND line of the text form with no namespace, document or duration, which must give no
// operation.
constexpr char kTextStartup[] =
    "2019-06-18T11:58:58.952+0100 I COMMAND  [initandlisten] setting featureCompatibilityVersion "
    "to 4.0";

// One table for both log forms. A row whose line records nothing stops after its third value,
// since the remaining fields have defaults and are not compared.
TEST(ServerLogLineTest, OperationsOfBothForms) {
  struct Case {
    const char* name;
    const char* line;
    bool op;  // an operation is recorded
    const char *profile_op = "", *db = "", *coll = "", *top_kind = "";
    bool write = false;
    int64_t millis = 0;
  } cases[] = {
      {"json find", kJsonFind, true, "query", "testdb", "vehicles", "queries", false, 90},
      {"json update statement", kJsonUpdate, true, "update", "testdb", "dealers", "update", true,
       7},
      {"json update command", kJsonUpdateCommand, false},
      {"json database command", kJsonHello, true, "command", "admin", "", "commands", false, 19},
      {"json other message", kJsonSettings, false},
      {"json malformed", R"({"msg":"Slow query","attr":{"command":)", false},
      {"text find", kTextFind, true, "query", "local", "startup_log", "queries", false, 1},
      {"text update", kTextUpdate, true, "update", "config", "system.sessions", "update", true, 12},
      {"text start-up", kTextStartup, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = OperationOfLogLine(c.line);
    // The assertion ends the test on a mismatch, so the dereferences below are reached only with
    // an operation present.
    ASSERT_EQ(op.has_value(), c.op);
    if (!c.op) continue;
    EXPECT_EQ(op->op, c.profile_op);
    EXPECT_EQ(op->db, c.db);
    EXPECT_EQ(op->coll, c.coll);
    EXPECT_EQ(op->top_kind, c.top_kind);
    EXPECT_EQ(op->write, c.write);
    EXPECT_EQ(op->millis, c.millis);
  }
}

// A find line of either form whose filter holds `depth` nested arrays around `inner`.
std::string NestedFindLine(bool json, size_t depth, std::string_view inner = "1") {
  // With depth 3 and the default inner text this gives [[[1]]].
  const std::string nested = std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  if (json) {
    // The arrays sit below four objects (the line, attr, command, filter), so depth 20 makes 24
    // levels, well under the limit of 200.
    return R"({"t":{"$date":"2023-09-23T16:25:13.475-04:00"},"s":"I","c":"COMMAND","id":51803,)"
           R"("ctx":"conn1","msg":"Slow query","attr":{"type":"command","ns":"db.c",)"
           R"("command":{"find":"c","filter":{"a":)" +
           nested + R"(},"$db":"db"},"durationMillis":5}})";
  }
  // Here the logged document is what gets deep: two objects (the command and its filter) enclose
  // the arrays, and the counters after it must still be found when it cannot be read.
  return R"(2019-06-18T12:03:05.860+0100 I COMMAND  [conn2] command db.c command: find { find: "c", filter: { a: )" +
         nested + R"( }, $db: "db" } planSummary: COLLSCAN nreturned:1 5ms)";
}

TEST(ServerLogLineTest, DeepLinesRecordNothingAndShallowOnesRead) {
  for (bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "text");
    // As deep as a recorded command gets, and brackets inside a text that count for nothing.
    EXPECT_TRUE(OperationOfLogLine(NestedFindLine(json, 20)).has_value());
    // Only one real array encloses the quoted text. A depth count that ignored quotes would see
    // over 1000 levels and wrongly turn the line down.
    EXPECT_TRUE(OperationOfLogLine(NestedFindLine(json, 1, "\"" + std::string(1000, '[') + "\""))
                    .has_value());
    // Far deeper than the agent's readers go, and never walked recursively: a JSON line records
    // nothing; a text line keeps its operation, its command named as for a document that cannot
    // be read.
    const std::string deep = NestedFindLine(json, 100000);
    // The second variant loses its whole run of closing brackets, so the reader must also cope
    // when the end of the line comes before any array is closed.
    std::string unclosed = deep;
    // The search finds the run built by NestedFindLine, because the only other closing bracket in
    // a line is the single one after the connection name. Without a match erase would throw.
    unclosed.erase(unclosed.find(std::string(100000, ']')), 100000);
    for (const std::string& line : {deep, unclosed}) {
      auto op = OperationOfLogLine(line);
      // The two forms differ on purpose: the JSON line is dropped whole, while the text line still
      // has its namespace, counters and duration outside the document.
      ASSERT_EQ(op.has_value(), !json);
      if (json) continue;
      bson_iter_t it;
      // The collection name is there although the document was given up. The missing filter shows
      // that no half-read document is passed on.
      EXPECT_EQ(op->row_head.String("command.find"), "c");
      EXPECT_FALSE(op->row_head.Find("command.filter", &it));
    }
  }
}

TEST(ServerLogLineTest, ProfileRowsInTheProfilersShape) {
  // JSON form: the logged command and counters under the profiler's names, the time given.
  Doc row = ProfileRow(*OperationOfLogLine(kJsonFind), 1700000000123);
  // The order of members counts: row_head comes first, then "ts", then row_tail.
  EXPECT_EQ(row.FirstKey(), "op");
  EXPECT_EQ(row.String("op"), "query");
  EXPECT_EQ(row.String("ns"), "testdb.vehicles");
  EXPECT_EQ(row.String("command.find"), "vehicles");
  EXPECT_EQ(row.String("command.filter.color"), "Red");
  // This odd number is beyond 2^53, so it has no exact double. The check fails if the JSON reader
  // passes integers through floating point.
  EXPECT_EQ(row.Int("cursorid"), 454407657411521589);
  EXPECT_EQ(row.Int("keysExamined"), 101);
  EXPECT_EQ(row.Int("nreturned"), 101);
  EXPECT_EQ(row.Int("numYield"), 0);
  EXPECT_EQ(row.Int("responseLength"), 4397);
  EXPECT_EQ(row.Int("millis"), 90);
  EXPECT_EQ(row.String("planSummary"), "IXSCAN { color: 1, brand: 1 }");
  EXPECT_EQ(row.Int("locks.Global.acquireCount.r"), 1);
  EXPECT_EQ(row.String("client"), "172.31.255.125");
  EXPECT_EQ(row.String("appName"), "Keyhole Lib");
  bson_iter_t it;
  ASSERT_TRUE(row.Find("ts", &it));
  // The type is checked before the value is read as a date, as a plain integer "ts" would not
  // match the date bounds of the profiler's filter.
  ASSERT_TRUE(BSON_ITER_HOLDS_DATE_TIME(&it));
  EXPECT_EQ(bson_iter_date_time(&it), 1700000000123);
  // The logged names must be gone, not just joined by the profiler's names; a row with both would
  // not have the profiler's shape.
  for (const char* logged_only : {"numYields", "reslen", "durationMillis", "remote", "type"}) {
    EXPECT_FALSE(row.Find(logged_only, &it)) << logged_only;
  }
  // A failed command keeps its error.
  row = ProfileRow(*OperationOfLogLine(kJsonHello), 0);
  EXPECT_EQ(row.Int("errCode"), 279);
  // String gives an empty text for a value that is not a string. Together with the next check this
  // shows that hello stayed the number 1.
  EXPECT_EQ(row.String("command.hello"), "");
  EXPECT_EQ(row.Int("command.hello"), 1);

  // Text form: the counters, plan summary and duration; the command read from the shell's
  // notation.
  row = ProfileRow(*OperationOfLogLine(kTextUpdate), 5);
  EXPECT_EQ(row.String("op"), "update");
  EXPECT_EQ(row.String("ns"), "config.system.sessions");
  EXPECT_EQ(row.Int("nModified"), 1);
  EXPECT_EQ(row.Int("docsExamined"), 1);
  // The duration has no key in the text form; it is the 12ms that closes the line.
  EXPECT_EQ(row.Int("millis"), 12);
  // The value itself contains blanks, braces and a colon, so it has to be read up to its closing
  // brace and not to the first blank.
  EXPECT_EQ(row.String("planSummary"), "IXSCAN { _id: 1 }");
  EXPECT_TRUE(row.Bool("command.upsert"));
  // The operator's name is a bare key starting with a dollar sign, which the reader of the shell's
  // notation must accept.
  EXPECT_TRUE(row.Bool("command.u.$currentDate.lastUse"));
  ASSERT_TRUE(row.Find("command.q._id.id", &it));
  EXPECT_TRUE(BSON_ITER_HOLDS_BINARY(&it));  // UUID(...)
  row = ProfileRow(*OperationOfLogLine(kTextFind), 5);
  EXPECT_EQ(row.String("command.find"), "startup_log");
  EXPECT_EQ(row.String("command.$db"), "local");
  EXPECT_EQ(row.String("planSummary"), "COLLSCAN");
  EXPECT_EQ(row.Int("responseLength"), 1912);
  EXPECT_EQ(row.Int("nreturned"), 1);
  EXPECT_EQ(row.String("protocol"), "op_msg");
  EXPECT_EQ(row.String("appName"), "MongoDB Shell");
  // The command's name has to stay the first key, because MongoDB takes the first element of a
  // command document as its name.
  EXPECT_EQ(row.Sub("command").FirstKey(), "find");
  // An empty filter is kept as an empty document; it is neither dropped nor turned into null.
  ASSERT_TRUE(row.Find("command.filter", &it));
  EXPECT_TRUE(BSON_ITER_HOLDS_DOCUMENT(&it));

  // Every operation of the 4.0.10 log keeps its logged document: a command named first, the
  // statement of an update or remove.
  auto lines = ReadServerLog(kTextLog);
  ASSERT_TRUE(lines.ok());
  int ops = 0, sessions = 0;
  for (const auto& line : *lines) {
    auto op = OperationOfLogLine(line);
    if (!op) continue;
    ++ops;
    SCOPED_TRACE(line);
    Doc command = ProfileRow(*op, 0).Sub("command");
    // Update and remove lines hold a statement, whose query is under q. The other lines print the
    // command's name before its document, and that name is compared below.
    if (op->op == "update" || op->op == "remove") {
      EXPECT_TRUE(command.Find("q", &it));
    } else {
      // " command: " is 10 characters long, so the name starts at at + 10 and runs to the next
      // blank: "command: find { find:" gives find. The earlier "command local.startup_log" has no
      // colon and does not match.
      size_t at = line.find(" command: ");
      ASSERT_NE(at, std::string::npos);
      std::string verb = line.substr(at + 10, line.find(' ', at + 10) - at - 10);
      // Case is ignored because the name printed before the document can differ in case from the
      // document's own key.
      EXPECT_TRUE(strcasecmp(command.FirstKey().c_str(), verb.c_str()) == 0);  // buildinfo
      EXPECT_TRUE(command.Find("$db", &it));
      if (line.find("lsid: { id: UUID(") != std::string::npos) {
        ++sessions;
        // The order of the two conditions matters: the iterator is set only when Find succeeds.
        EXPECT_TRUE(command.Find("lsid.id", &it) && BSON_ITER_HOLDS_BINARY(&it));
      }
    }
  }
  // An exact count catches both an operation line that is no longer recognised and another line
  // wrongly taken for one.
  EXPECT_EQ(ops, 66);
  // Guards the session check above, which would otherwise pass unnoticed if no line took that
  // branch.
  EXPECT_GT(sessions, 10);
}

TEST(ServerLogFileTest, ReadsPlainAndGzipFiles) {
  auto json = ReadServerLog(kJsonLog);
  ASSERT_TRUE(json.ok()) << json.error().text();
  EXPECT_EQ(json->size(), 27995u);
  // A reverse search from position 0 can only match at the very start, so this asks whether the
  // line begins with the given text, without searching the rest.
  EXPECT_EQ(json->front().rfind(
                R"({"t":{"$date":"2023-09-23T16:24:35.756-04:00"},"s":"I",  "c":"CONTROL")", 0),
            0u);

  // Carriage returns before line breaks are dropped; a last line without a break counts.
  auto path = std::filesystem::temp_directory_path() / "tq_server_log_test.log";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is read. Binary mode keeps the line breaks as written on every platform.
  std::ofstream(path, std::ios::binary) << "one\r\ntwo\n\nthree";
  auto plain = ReadServerLog(path.string());
  // Removed before the assertions, so that a failing one does not leave the file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(plain.ok());
  // The empty line between two and three stays an entry of its own; dropping it would shift the
  // numbering of the lines after it.
  EXPECT_EQ(*plain, (std::vector<std::string>{"one", "two", "", "three"}));

  // A file that cannot be opened is an error that names its path, not an empty list of lines.
  auto missing = ReadServerLog("/nonexistent/mongod.log");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("/nonexistent/mongod.log"), std::string::npos);
}

// ---- through the driver

struct Replay {
  // Declared before the client so that it is destroyed after it: members go in reverse order, and
  // the client is released while its server still exists.
  std::unique_ptr<Server> server;
  std::shared_ptr<cmd::Client> client;
};

// With the default rate of 0 no line joins by itself, and the test decides with FeedServerLog when
// each batch arrives. A rate above 0 lets the lines join on their own.
Replay StartWithLog(const std::string& log, int profile_level, Role role = Role::kStandalone,
                    double rate = 0) {
  Server::Options o;
  o.role = role;
  o.fixtures_dir = cmd::testing::FixturesDir();
  o.server_log = log;
  o.server_log_rate = rate;
  o.profile_level = profile_level;
  Replay r;
  r.server = std::make_unique<Server>(o);
  // The server has to be started before its port is used for the client. The check is an EXPECT
  // because an ASSERT cannot be used in a function that returns a value.
  auto st = r.server->Start();
  EXPECT_TRUE(st.ok()) << st.error().text();
  r.client = cmd::testing::Connect(cmd::testing::AgentSettings(r.server->port()));
  return r;
}

Document GetLogCmd(const char* name) { return Document().Append("getLog", name); }

// The profiler's read of one database: its projection, no getmore rows, the window (from, to].
std::vector<Document> ProfileRows(const cmd::Client& client, const std::string& db,
                                  kit::WallTime from, kit::WallTime to) {
  Document filter;
  // The lower bound is exclusive and the upper one inclusive, so adjoining windows such as (t0,
  // t1] and (t1, t2] never return the same row twice.
  filter.Append("op", Document().Append("$ne", "getmore"))
      .Append("ts", Document().AppendDate("$gt", from).AppendDate("$lte", to));
  cmd::FindOptions opts;
  for (const char* f : {"op", "ns", "command", "query", "client", "user", "appName", "ts", "millis",
                        "docsExamined", "execStats", "nreturned", "ninserted", "ndeleted",
                        "nModified", "cursorid", "responseLength", "planSummary", "locks"}) {
    // Only these members come back. Others that a row holds, such as numYield, are left out by the
    // server, which the JSON test checks.
    opts.projection.Append(f, 1);
  }
  std::vector<Document> rows;
  auto st = client.Find(db, "system.profile", filter, opts, [&](const DocView& d) {
    // The callback gets a view, so the row is copied to be kept after the read has moved on.
    rows.push_back(d.Copy());
    return true;
  });
  EXPECT_TRUE(st.ok()) << st.error().text();
  return rows;
}

std::map<std::string, int> CountByOp(const std::vector<Document>& rows) {
  std::map<std::string, int> out;
  // A kind without rows has no entry, so comparing with an expected map also proves that no other
  // kind occurred.
  for (const auto& r : rows) ++out[r.view().String("op")];
  return out;
}

// The counts and time of one namespace's operation kind in a top reply.
std::pair<int64_t, int64_t> TopOf(const cmd::Client& client, const std::string& ns,
                                  const std::string& kind) {
  auto reply = client.RunCommand("admin", Document().Append("top", 1));
  EXPECT_TRUE(reply.ok()) << reply.error().text();
  // A count of -1 matches no expected value, so the caller's comparison fails too and the failed
  // reply is never read.
  if (!reply.ok()) return {-1, -1};
  // A namespace without operations so far reads as a count of 0, which the vehicles check after
  // the first 400 lines relies on. The time is in microseconds.
  DocView entry = reply->view().Doc("totals").Doc(ns).Doc(kind);
  return {entry.Int64("count"), entry.Int64("time")};
}

TEST(ReplayServerLogTest, JsonLogFeedsGetLogProfileRowsAndTop) {
  Replay r = StartWithLog(kJsonLog, 2);
  auto lines = ReadServerLog(kJsonLog);
  ASSERT_TRUE(lines.ok());
  cmd::MongoDBConnector conn = *cmd::NewMongoDBConnector(r.client, "admin");

  // Nothing before the first line is fed.
  Document log;
  ASSERT_TRUE(conn.RunCommandDefaultDB(GetLogCmd("global"), &log).ok());
  EXPECT_EQ(log.view().Int64("totalLinesWritten"), 0);
  EXPECT_TRUE(log.view().Doc("log").empty());
  // No database has a system.profile before a row is recorded, even though the profile level is
  // already 2.
  EXPECT_EQ(r.client->ListCollectionNames("testdb", Document())->size(), 0u);

  // Rows get the time at which their line is fed, not the 2023 date in the log, so a window around
  // the present finds them.
  const auto t0 = kit::RealClock().Now() - std::chrono::seconds(60);
  // The result counts lines, not operations: these 400 lines give 189 rows in testdb (4 + 176 + 9)
  // and 2 in admin.
  EXPECT_EQ(r.server->FeedServerLog(400), 400u);
  // Dates are stored in whole milliseconds. The pause moves t1 past the last row's time, and the
  // one before the next feed keeps the new rows later than t1.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto t1 = kit::RealClock().Now();
  ASSERT_TRUE(conn.RunCommandDefaultDB(GetLogCmd("global"), &log).ok());
  EXPECT_EQ(log.view().Int64("totalLinesWritten"), 400);
  auto items = log.view().Doc("log").Elements();
  ASSERT_EQ(items.size(), 400u);
  EXPECT_EQ(items.front().String(), (*lines)[0]);
  EXPECT_EQ(items.back().String(), (*lines)[399]);

  // The profiler finds the collection and the rows of the first 400 lines.
  auto names = r.client->ListCollectionNames("testdb", Document());
  ASSERT_TRUE(names.ok());
  // Only system.profile is listed: feeding operations on employees or vehicles does not create
  // those collections.
  EXPECT_EQ(*names, std::vector<std::string>{"system.profile"});
  auto rows = ProfileRows(*r.client, "testdb", t0, t1);
  EXPECT_EQ(CountByOp(rows),
            (std::map<std::string, int>{{"command", 4}, {"insert", 176}, {"update", 9}}));
  EXPECT_EQ(ProfileRows(*r.client, "admin", t0, t1).size(), 2u);
  for (const auto& row : rows) {
    EXPECT_FALSE(row.view().Has("numYield"));  // left out by the projection
    auto ts = row.view().Get("ts");
    ASSERT_TRUE(ts.has_value() && ts->Time().has_value());
    EXPECT_GT(*ts->Time(), t0);
  }
  // Three updates of 31 ms in total, since the log's milliseconds become microseconds in top.
  EXPECT_EQ(TopOf(*r.client, "testdb.employees", "update"), Count(3, 31000));
  // The same three updates are counted again under writeLock and under total; one operation raises
  // several counters.
  EXPECT_EQ(TopOf(*r.client, "testdb.employees", "writeLock").first, 3);
  EXPECT_EQ(TopOf(*r.client, "testdb.vehicles", "total").first, 0);

  // 200 lines later: only their rows are in the next window; the counters moved on.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(r.server->FeedServerLog(200), 200u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto t2 = kit::RealClock().Now();
  rows = ProfileRows(*r.client, "testdb", t1, t2);
  EXPECT_EQ(CountByOp(rows),
            (std::map<std::string, int>{{"insert", 20}, {"query", 4}, {"update", 75}}));
  for (const auto& row : rows) {
    if (row.view().String("op") != "query") continue;
    EXPECT_EQ(row.view().String("ns"), "testdb.vehicles");
    EXPECT_EQ(row.view().Doc("command").String("find"), "vehicles");
  }
  EXPECT_EQ(TopOf(*r.client, "testdb.vehicles", "queries").first, 4);
  // This total was 0 before the feed, so all 24 operations, 716 ms together, come from these 200
  // lines.
  EXPECT_EQ(TopOf(*r.client, "testdb.vehicles", "total"), Count(24, 716000));
  EXPECT_EQ(TopOf(*r.client, "testdb.employees", "total"), Count(78, 6080000));

  // The whole log: the ring keeps the last 1024 lines, system.profile its last megabyte.
  EXPECT_EQ(r.server->FeedServerLog(100000), lines->size() - 600);
  EXPECT_EQ(r.server->ServerLogRemaining(), 0u);
  EXPECT_EQ(r.server->FeedServerLog(1), 0u);
  ASSERT_TRUE(conn.RunCommandDefaultDB(GetLogCmd("global"), &log).ok());
  EXPECT_EQ(log.view().Int64("totalLinesWritten"), static_cast<int64_t>(lines->size()));
  items = log.view().Doc("log").Elements();
  ASSERT_EQ(items.size(), 1024u);
  // The oldest line still held has index 27995 - 1024 = 26971, while totalLinesWritten goes on
  // counting the lines that dropped out.
  EXPECT_EQ(items.front().String(), (*lines)[lines->size() - 1024]);
  EXPECT_EQ(items.back().String(), lines->back());
  rows = ProfileRows(*r.client, "testdb", t0, kit::RealClock().Now());
  size_t bytes = 0;
  // These are the sizes of projected rows, which are no larger than the stored ones, so the limit
  // of one megabyte must hold for their sum as well.
  for (const auto& row : rows) bytes += row.view().size();
  EXPECT_GT(rows.size(), 100u);
  EXPECT_LE(bytes, 1024u * 1024u);
}

// The counts of the four databases add up to 66, the number of operations in the whole file, so
// feeding 1000 lines reaches every one of them.
TEST(ReplayServerLogTest, TextLogFeedsProfileRowsAndTop) {
  Replay r = StartWithLog(kTextLog, 2);
  r.server->FeedServerLog(1000);
  const auto now = kit::RealClock().Now();
  const auto from = now - std::chrono::seconds(60);
  struct Case {
    const char* db;
    std::map<std::string, int> ops;
  } cases[] = {
      {"admin", {{"command", 18}}},
      {"config", {{"command", 18}, {"update", 3}, {"remove", 2}}},
      {"local", {{"command", 17}, {"insert", 1}, {"query", 2}, {"update", 1}}},
      {"test", {{"command", 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    EXPECT_EQ(CountByOp(ProfileRows(*r.client, c.db, from, now)), c.ops);
  }
  EXPECT_EQ(TopOf(*r.client, "config.system.sessions", "commands").first, 18);
  // 18 commands, 3 updates and 2 removes. The commands count under readLock and the other 5 under
  // writeLock, so the two locks add up to the total.
  EXPECT_EQ(TopOf(*r.client, "config.system.sessions", "total").first, 23);
  EXPECT_EQ(TopOf(*r.client, "config.system.sessions", "readLock").first, 18);
  EXPECT_EQ(TopOf(*r.client, "config.system.sessions", "writeLock").first, 5);
  EXPECT_EQ(TopOf(*r.client, "local.myCollection", "total").first, 4);

  // A namespace of the role's recorded top reply (when the fixtures hold one) keeps its
  // recorded counts, with the log's operations added.
  int64_t recorded = 0;
  auto top = Doc::LoadFile(cmd::testing::FixturesDir() + "/misc/top/top_mongodb_exporter.json");
  bson_iter_t ns, kind;
  if (top.ok() && bson_iter_init_find(&ns, top->Sub("totals").get(), "local.startup_log") &&
      bson_iter_recurse(&ns, &kind) && bson_iter_find_descendant(&kind, "total.count", &kind)) {
    recorded = bson_iter_as_int64(&kind);
  }
  // The log adds one operation on this namespace, the find of kTextFind. Without a recorded reply
  // the expected count is just that 1.
  EXPECT_EQ(TopOf(*r.client, "local.startup_log", "total").first, recorded + 1);
}

TEST(ReplayServerLogTest, ProfileCommandDecidesWhatIsProfiled) {
  Replay r = StartWithLog(kJsonLog, 0);
  // Returns the level in force before the command, or -1, which is no valid level, when the
  // command fails.
  auto level = [&](const std::string& db, const Document& command) {
    auto reply = r.client->RunCommand(db, command);
    EXPECT_TRUE(reply.ok()) << reply.error().text();
    return reply.ok() ? reply->view().Int64("was") : -1;
  };
  // A level of -1 only asks for the settings and leaves them as they are, so it can be used
  // between the other steps.
  EXPECT_EQ(level("testdb", Document().Append("profile", -1)), 0);
  auto reply = r.client->RunCommand("admin", Document().Append("profile", -1));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->view().Int64("slowms"), 100);
  EXPECT_EQ(reply->view().Double("sampleRate"), 1.0);

  // Level 0: nothing profiled, top counts all the same.
  r.server->FeedServerLog(400);
  auto from = kit::RealClock().Now() - std::chrono::seconds(60);
  EXPECT_TRUE(ProfileRows(*r.client, "testdb", from, kit::RealClock().Now()).empty());
  // The same 3 updates as in the test at level 2: the profile level decides about rows, not about
  // the top counters.
  EXPECT_EQ(TopOf(*r.client, "testdb.employees", "update").first, 3);

  // Level 1 with a threshold of 50 ms on testdb only; the reply gives the settings before.
  EXPECT_EQ(level("testdb", Document().Append("profile", 1).Append("slowms", 50)), 0);
  EXPECT_EQ(level("testdb", Document().Append("profile", -1)), 1);
  // The level belongs to one database, so changing testdb leaves admin at 0 and its operations
  // without rows.
  EXPECT_EQ(level("admin", Document().Append("profile", -1)), 0);
  r.server->FeedServerLog(200);
  auto rows = ProfileRows(*r.client, "testdb", from, kit::RealClock().Now());
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) EXPECT_GE(row.view().Int64("millis"), 50);
  // The JSON test finds 20 + 4 + 75 = 99 rows for these 200 lines at level 2. Fewer here means the
  // threshold really left some out.
  EXPECT_LT(rows.size(), 99u);  // of the 99 operations of these lines, the slow ones
  EXPECT_TRUE(ProfileRows(*r.client, "admin", from, kit::RealClock().Now()).empty());

  // Levels run from 0 to 2, so 3 is refused with code 2, MongoDB's BadValue.
  auto bad = r.client->RunCommand("testdb", Document().Append("profile", 3));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), 2);
}

// Covers the ways to be refused: the wrong database (13), an unknown log name (96) and a log name
// that is not a string (14).
TEST(ReplayServerLogTest, GetLogAndTopAreAdminCommands) {
  Replay r = StartWithLog(kJsonLog, 2);
  struct Case {
    const char* db;
    Document command;
    int64_t code;  // 0: answered
  } cases[] = {
      {"testdb", GetLogCmd("global"), 13},        {"testdb", Document().Append("top", 1), 13},
      {"admin", GetLogCmd("startupWarnings"), 0}, {"admin", GetLogCmd("*"), 0},
      {"admin", GetLogCmd("nosuchlog"), 96},      {"admin", Document().Append("getLog", 1), 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.ToRelaxedJson());
    auto reply = r.client->RunCommand(c.db, c.command);
    ASSERT_EQ(reply.ok(), c.code == 0);
    if (c.code != 0) {
      EXPECT_EQ(reply.error().code(), c.code);
    }
  }
  auto names = r.client->RunCommand("admin", GetLogCmd("*"));
  ASSERT_TRUE(names.ok());
  // The two names are global and startupWarnings, the logs that were answered in the table above.
  EXPECT_EQ(names->view().Doc("names").Elements().size(), 2u);
}

// A router has the getLog ring but no profiler and no top. Level 2 is set all the same, to show
// that it has no effect in this role.
TEST(ReplayServerLogTest, RouterKeepsTheLogOnly) {
  Replay r = StartWithLog(kJsonLog, 2, Role::kMongos);
  r.server->FeedServerLog(400);
  auto log = r.client->RunCommand("admin", GetLogCmd("global"));
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->view().Int64("totalLinesWritten"), 400);
  auto top = r.client->RunCommand("admin", Document().Append("top", 1));
  ASSERT_FALSE(top.ok());
  // Code 59 is MongoDB's CommandNotFound: the router does not know top at all, unlike a server
  // that refuses it outside admin.
  EXPECT_EQ(top.error().code(), 59);
  auto names = r.client->ListCollectionNames("testdb", Document());
  ASSERT_TRUE(names.ok());
  EXPECT_TRUE(names->empty());
}

TEST(ReplayServerLogTest, LinesJoinAtTheirRateInFileOrder) {
  Replay r = StartWithLog(kTextLog, 2, Role::kStandalone, 400);
  auto lines = ReadServerLog(kTextLog);
  ASSERT_TRUE(lines.ok());
  // The log fills up on its own; whatever is there at any time is the file's beginning.
  int64_t seen = 0;
  // At most 500 polls with pauses of 20 ms allow about ten seconds; the loop ends sooner once the
  // whole file has been seen.
  for (int i = 0; i < 500 && seen < static_cast<int64_t>(lines->size()); ++i) {
    auto log = r.client->RunCommand("admin", GetLogCmd("global"));
    ASSERT_TRUE(log.ok());
    int64_t written = log->view().Int64("totalLinesWritten");
    EXPECT_GE(written, seen);
    seen = written;
    auto items = log->view().Doc("log").Elements();
    // This equality holds only while nothing has left the ring, so the file must not have more
    // than 1024 lines.
    ASSERT_EQ(static_cast<int64_t>(items.size()), written);
    // Compares from the beginning on every poll, so a line that is missing, doubled or out of
    // order is caught at the first reply that shows it.
    for (size_t k = 0; k < items.size(); ++k) ASSERT_EQ(items[k].String(), (*lines)[k]);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Tells a complete feed from a loop that merely ran out of polls.
  EXPECT_EQ(seen, static_cast<int64_t>(lines->size()));
  EXPECT_EQ(r.server->ServerLogRemaining(), 0u);
}

TEST(ReplayServerLogTest, MissingLogFailsTheStart) {
  Server::Options o;
  o.server_log = "/nonexistent/mongod.log.gz";
  Server server(o);
  // The log is read during Start, so a wrong path shows up here and not later as an empty log.
  auto st = server.Start();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("/nonexistent/mongod.log.gz"), std::string::npos);
}

}  // namespace
}  // namespace tq::mongoreplay
