// ServerStatus: the decoded reply of the serverStatus command.
//
// Every caller that runs serverStatus (the status poller, the cluster registration, the
// start-up's version probe, the host description) hands a fresh ServerStatus to the command
// connector as the command's result record; the connector calls DecodeBson below, whose error
// becomes the command's error. After a successful decode the record is only read.
//
// Decoding is lenient field by field (a server's reply changes shape between versions): each
// field reads its key as the getters of cmd/document.h do (numbers of any width or a bool into
// an integer field, a double truncated toward zero; text, an ObjectId or a number into a text
// field; a BSON date at the Unix epoch counts as unset), a key that is absent or of an unusable
// type leaves its field zero or empty, and an optional record exists exactly when its key holds
// a document. Only three checks fail the whole reply:
//   - `ok` is not 1 (or absent): ErrServerStatusUnauthorized() when the raw reply holds the
//     bytes "authoriz" anywhere, else ErrServerStatusFailed();
//   - the version, cut at its first '-', is not three dotted numbers of 0..9999:
//     "bad version: <the whole version text>";
//   - (not reachable with lenient decoding) a `locks` section that does not decode.
// The `locks` section is read in the layout of the server's version: before 3.0.0 per database
// (Locks24, LocksVersion 0), from 3.0.0 on per lock type (Locks30, LocksVersion 1).
//
// Sections keyed by names the server chooses (lock types, databases, a storage engine's
// statistics, write-concern tags, abort causes) are read up to a bound, so that a broken or
// hostile server cannot make a reply cost unbounded memory and time: a container holds at most
// as many entries as give kMaxKeyedNames metric names, a keyed map or statistics group at most
// kMaxKeyedNames entries. The first keys in the reply's order are kept, the rest left out, and
// the first reply that exceeds a section's bound logs one WARN for that section.
//
// Field names are the reply's keys with the first letter raised; where a key differs it is
// noted beside the field. Thread-safety: a plain value; decode once, then read from any task.
#ifndef TQ_MONGO_STATUS_STATUS_TYPES_H_
#define TQ_MONGO_STATUS_STATUS_TYPES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/version/version.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "mongo/cmd/document.h"

namespace tq::status {

// The most metric names one keyed section of a reply yields, and the most entries a keyed map
// keeps: far above any real server's (a dozen lock types, a few thousand databases at most).
inline constexpr size_t kMaxKeyedNames = 65536;

// A BSON date; nullopt when absent or at the Unix epoch ("never").
using Time = std::optional<kit::WallTime>;
// A sub-document of text keys and signed 64-bit values.
using Int64Map = std::map<std::string, int64_t>;

// Every record below has a static Visit(self, visitor) that names its fields with their keys,
// in declaration order; decoding and printing walk it.
#define TQ_STATUS_RECORD using IsStatusRecord = void

// The walk here is the pattern the later records repeat: the visitor is called once per field with
// the reply's key and a reference to the field. What happens to the field is up to the visitor, so
// one walk can fill a record and another can print it.
struct AssertsData {
  // Expands to a member type named IsStatusRecord, which a template can test for. That lets a
  // visitor tell a nested record, which it has to descend into, from a number, a text or a
  // std::optional such as Time. The macro is undefined near the end of this header, so a record
  // declared elsewhere must write the alias itself.
  TQ_STATUS_RECORD;
  // The initial zeros are part of the contract: a key that yields no value leaves them in place. A
  // reader therefore can't tell a counter that is really 0 from one the server did not send.
  int64_t Regular = 0, Warning = 0, Msg = 0, User = 0, Rollovers = 0;
  // S is deduced as the const or the non-const record type, so this one function serves both
  // reading and writing. V& binds to a named visitor and not to a temporary, which keeps what the
  // visitor gathers alive through nested records.
  template <class S, class V>
  static void Visit(S& s, V& v) {
    // The comma operator runs the calls from left to right, so the visitor sees the fields in the
    // order written. A member left out of this list still compiles, but no walk reaches it and it
    // keeps its initial value; add new fields in both places.
    v("regular", s.Regular), v("warning", s.Warning), v("msg", s.Msg), v("user", s.User),
        v("rollovers", s.Rollovers);
  }
};

// This section's keys use underscores, unlike most of the reply. The keys can't be derived from
// the member names, which is why Visit spells each one out.
struct BackgroundFlushingData {
  TQ_STATUS_RECORD;
  int64_t Flushes = 0;
  int64_t TotalMs = 0;   // total_ms
  // A double, so that a fraction survives: 4 flushes taking 10 ms in total average 2.5, where an
  // integer field would hold 2.
  double AverageMs = 0;  // average_ms
  int64_t LastMs = 0;    // last_ms
  // Test this before dereferencing it. A date of 0 ms since the epoch leaves it unset, just as a
  // reply without the key does, so an unset value does not show which of the two the server sent.
  Time LastFinished;     // last_finished
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("flushes", s.Flushes), v("total_ms", s.TotalMs), v("average_ms", s.AverageMs),
        v("last_ms", s.LastMs), v("last_finished", s.LastFinished);
  }
};

// ServerStatus holds this record by value and not as an optional, so a reply without `connections`
// looks the same as one with four zeros.
struct ConnectionsData {
  TQ_STATUS_RECORD;
  int64_t Current = 0, Available = 0, TotalCreated = 0, Active = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("current", s.Current), v("available", s.Available), v("totalCreated", s.TotalCreated),
        v("active", s.Active);
  }
};

// The top-level `cursors` section of older servers.
struct DeprecatedCursorsData {
  TQ_STATUS_RECORD;
  // These counts sit flat in the section, while CursorData below nests its counts under `open`.
  // Both have a `timedOut` key, but in different sub-documents, so the two records are filled
  // separately and neither stands in for the other.
  int64_t TotalOpen = 0, Pinned = 0, TotalNoTimeout = 0, TimedOut = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("totalOpen", s.TotalOpen), v("pinned", s.Pinned), v("totalNoTimeout", s.TotalNoTimeout),
        v("timedOut", s.TimedOut);
  }
};

// Nested under `dur` as `timeMs`, so its first field is reached by the path dur.timeMs.dt. Its
// keys are looked up inside that sub-document and cannot clash with those of DurData.
struct TimeMsData {
  TQ_STATUS_RECORD;
  int64_t Dt = 0, PrepLogBuffer = 0, WriteToJournal = 0, WriteToDataFiles = 0, RemapPrivateView = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("dt", s.Dt), v("prepLogBuffer", s.PrepLogBuffer), v("writeToJournal", s.WriteToJournal),
        v("writeToDataFiles", s.WriteToDataFiles), v("remapPrivateView", s.RemapPrivateView);
  }
};

struct DurData {
  TQ_STATUS_RECORD;
  // The MB amounts and the compression figure are integer fields, so a fraction in the reply is
  // dropped toward zero: 0.75 is stored as 0 and 2.9 as 2.
  int64_t Commits = 0, JournaledMB = 0, WriteToDataFilesMB = 0, Compression = 0,
          CommitsInWriteLock = 0, EarlyCommits = 0;
  // A record held by value: it exists even when `dur` or `timeMs` is absent, with zeros in it, so
  // readers need no presence test.
  TimeMsData TimeMs;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("commits", s.Commits), v("journaledMB", s.JournaledMB),
        v("writeToDataFilesMB", s.WriteToDataFilesMB), v("compression", s.Compression),
        v("commitsInWriteLock", s.CommitsInWriteLock), v("earlyCommits", s.EarlyCommits),
        v("timeMs", s.TimeMs);
  }
};

// One shape shared by the five election reasons in ElectionMetricsData. A key added here is looked
// up under each of the five.
struct ElectionMetricMetaData {
  TQ_STATUS_RECORD;
  int64_t Called = 0, Successful = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("called", s.Called), v("successful", s.Successful);
  }
};

struct ElectionMetricsData {
  TQ_STATUS_RECORD;
  // Five records of the same type, told apart only by the key that Visit pairs with each. Swapping
  // two of them in Visit would compile and quietly exchange their numbers.
  ElectionMetricMetaData StepUpCmd, PriorityTakeover, CatchUpTakeover, ElectionTimeout,
      FreezeTimeout;
  int64_t NumStepDownsCausedByHigherTerm = 0, NumCatchUps = 0, NumCatchUpsSucceeded = 0,
          NumCatchUpsAlreadyCaughtUp = 0, NumCatchUpsFailedWithError = 0,
          NumCatchUpsFailedWithNewTerm = 0, NumCatchUpsFailedWithReplSetAbortPrimaryCatchUpCmd = 0;
  // Kept as a double because an average need not be whole: 3 operations over 2 catch-ups are 1.5,
  // which an integer field would cut to 1.
  double AverageCatchUpOps = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("stepUpCmd", s.StepUpCmd), v("priorityTakeover", s.PriorityTakeover),
        v("catchUpTakeover", s.CatchUpTakeover), v("electionTimeout", s.ElectionTimeout),
        v("freezeTimeout", s.FreezeTimeout),
        v("numStepDownsCausedByHigherTerm", s.NumStepDownsCausedByHigherTerm),
        v("numCatchUps", s.NumCatchUps), v("numCatchUpsSucceeded", s.NumCatchUpsSucceeded),
        v("numCatchUpsAlreadyCaughtUp", s.NumCatchUpsAlreadyCaughtUp),
        v("numCatchUpsFailedWithError", s.NumCatchUpsFailedWithError),
        v("numCatchUpsFailedWithNewTerm", s.NumCatchUpsFailedWithNewTerm),
        v("numCatchUpsFailedWithReplSetAbortPrimaryCatchUpCmd",
          s.NumCatchUpsFailedWithReplSetAbortPrimaryCatchUpCmd),
        v("averageCatchUpOps", s.AverageCatchUpOps);
  }
};

// Both keys contain underscores, and so does the key of the section itself, `extra_info`, in
// ServerStatus::Visit. Spelling them in camel case would make the lookup miss and leave zeros.
struct ExtraInfoData {
  TQ_STATUS_RECORD;
  int64_t HeapUsageBytes = 0;  // heap_usage_bytes
  int64_t PageFaults = 0;      // page_faults
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("heap_usage_bytes", s.HeapUsageBytes), v("page_faults", s.PageFaults);
  }
};

// Flags, counters and a ratio are mixed in the declaration so that it keeps the same order as
// Visit. An absent section reads as Enabled false with zeros, which looks the same as a server
// reporting flow control switched off.
struct FlowControlData {
  TQ_STATUS_RECORD;
  bool Enabled = false;
  int64_t TargetRateLimit = 0, TimeAcquiringMicros = 0;
  // The one ratio of this record, and so its one double; the rates and times beside it are whole
  // numbers and lose any fraction.
  double LocksPerKiloOp = 0;
  int64_t SustainerRate = 0;
  bool IsLagged = false;
  int64_t IsLaggedCount = 0, IsLaggedTimeMicros = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("enabled", s.Enabled), v("targetRateLimit", s.TargetRateLimit),
        v("timeAcquiringMicros", s.TimeAcquiringMicros), v("locksPerKiloOp", s.LocksPerKiloOp),
        v("sustainerRate", s.SustainerRate), v("isLagged", s.IsLagged),
        v("isLaggedCount", s.IsLaggedCount), v("isLaggedTimeMicros", s.IsLaggedTimeMicros);
  }
};

// Used twice by GlobalLockData, for `currentQueue` and `activeClients`. Total is read from the
// reply and not summed from the other two, so code must not assume that Total equals Readers plus
// Writers.
struct TopicLockData {
  TQ_STATUS_RECORD;
  int64_t Total = 0, Readers = 0, Writers = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("total", s.Total), v("readers", s.Readers), v("writers", s.Writers);
  }
};

// `totalTime` and `lockTime` are numbers (microseconds) in every server's reply.
struct GlobalLockData {
  TQ_STATUS_RECORD;
  // Plain integers, so a sub-document under either key would be of an unusable type and leave the
  // field 0 without failing the reply.
  int64_t TotalTime = 0, LockTime = 0;
  TopicLockData CurrentQueue, ActiveClients;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("totalTime", s.TotalTime), v("lockTime", s.LockTime), v("currentQueue", s.CurrentQueue),
        v("activeClients", s.ActiveClients);
  }
};

// Each count comes from the server as it is; nothing here relates them. A share such as hedged
// over total has to be worked out by the reader, who must allow for a total of 0.
struct HedgingMetricsData {
  TQ_STATUS_RECORD;
  int64_t NumTotalOperations = 0, NumTotalHedgedOperations = 0,
          NumAdvantageouslyHedgedOperations = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("numTotalOperations", s.NumTotalOperations),
        v("numTotalHedgedOperations", s.NumTotalHedgedOperations),
        v("numAdvantageouslyHedgedOperations", s.NumAdvantageouslyHedgedOperations);
  }
};

// The ratio is read from the reply, not computed from Misses and Accesses, so the values can
// disagree if the server rounds.
struct IndexCountersData {
  TQ_STATUS_RECORD;
  int64_t Accesses = 0, Hits = 0, Misses = 0, Resets = 0;
  // A double, since a ratio below 1 would otherwise vanish: 1 miss in 4 accesses is 0.25, which an
  // integer field would store as 0.
  double MissRatio = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("accesses", s.Accesses), v("hits", s.Hits), v("misses", s.Misses), v("resets", s.Resets),
        v("missRatio", s.MissRatio);
  }
};

// Counters of two jobs share this record, and their keys differ mainly in the words
// sessionsCollectionJob and transactionReaperJob. Take care when editing Visit, as a swapped pair
// of int64_t fields is not caught by the compiler.
struct LogicalSessionRecordCacheData {
  TQ_STATUS_RECORD;
  int64_t ActiveSessionsCount = 0, SessionsCollectionJobCount = 0,
          LastSessionsCollectionJobDurationMillis = 0;
  // Unset while the server reports no run, whether by leaving the key out or by sending the epoch.
  // Subtracting it from the current time without a test would read an empty optional.
  Time LastSessionsCollectionJobTimestamp;
  int64_t LastSessionsCollectionJobEntriesRefreshed = 0, LastSessionsCollectionJobEntriesEnded = 0,
          LastSessionsCollectionJobCursorsClosed = 0, TransactionReaperJobCount = 0,
          LastTransactionReaperJobDurationMillis = 0;
  // Separate from the sessions job's timestamp above: either of the two may be set while the other
  // is not, so each needs its own test.
  Time LastTransactionReaperJobTimestamp;
  int64_t LastTransactionReaperJobEntriesCleanedUp = 0, SessionCatalogSize = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("activeSessionsCount", s.ActiveSessionsCount),
        v("sessionsCollectionJobCount", s.SessionsCollectionJobCount),
        v("lastSessionsCollectionJobDurationMillis", s.LastSessionsCollectionJobDurationMillis),
        v("lastSessionsCollectionJobTimestamp", s.LastSessionsCollectionJobTimestamp),
        v("lastSessionsCollectionJobEntriesRefreshed", s.LastSessionsCollectionJobEntriesRefreshed),
        v("lastSessionsCollectionJobEntriesEnded", s.LastSessionsCollectionJobEntriesEnded),
        v("lastSessionsCollectionJobCursorsClosed", s.LastSessionsCollectionJobCursorsClosed),
        v("transactionReaperJobCount", s.TransactionReaperJobCount),
        v("lastTransactionReaperJobDurationMillis", s.LastTransactionReaperJobDurationMillis),
        v("lastTransactionReaperJobTimestamp", s.LastTransactionReaperJobTimestamp),
        v("lastTransactionReaperJobEntriesCleanedUp", s.LastTransactionReaperJobEntriesCleanedUp),
        v("sessionCatalogSize", s.SessionCatalogSize);
  }
};

// The three settings and the counter lie side by side under network.tcpFastOpen. With the
// sub-document absent, both support flags read false, which is then no statement by the server.
struct TcpFastOpenData {
  TQ_STATUS_RECORD;
  int64_t KernelSetting = 0;
  bool ServerSupported = false, ClientSupported = false;
  int64_t Accepted = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("kernelSetting", s.KernelSetting), v("serverSupported", s.ServerSupported),
        v("clientSupported", s.ClientSupported), v("accepted", s.Accepted);
  }
};

// The common shape of the `passthrough` and `fixed` executors. Adding a key here adds it to both.
struct ServiceExecutorsMetaData {
  TQ_STATUS_RECORD;
  int64_t ThreadsRunning = 0, ClientsInTotal = 0, ClientsRunning = 0, ClientsWaitingForData = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("threadsRunning", s.ThreadsRunning), v("clientsInTotal", s.ClientsInTotal),
        v("clientsRunning", s.ClientsRunning), v("clientsWaitingForData", s.ClientsWaitingForData);
  }
};

// A level that exists only to mirror the reply's nesting: the full path of one value is
// network.serviceExecutors.fixed.threadsRunning, and each part of it is one nested Visit.
struct ServiceExecutorsData {
  TQ_STATUS_RECORD;
  ServiceExecutorsMetaData Passthrough, Fixed;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("passthrough", s.Passthrough), v("fixed", s.Fixed);
  }
};

// Holds both flat counters and two nested records. A visitor must accept each field type it meets
// in one walk, here integers and records, or the template fails to compile.
struct NetworkData {
  TQ_STATUS_RECORD;
  int64_t BytesIn = 0, BytesOut = 0, NumSlowDNSOperations = 0, NumSlowSSLOperations = 0,
          NumRequests = 0;
  TcpFastOpenData TcpFastOpen;
  ServiceExecutorsData ServiceExecutors;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("bytesIn", s.BytesIn), v("bytesOut", s.BytesOut),
        v("numSlowDNSOperations", s.NumSlowDNSOperations),
        v("numSlowSSLOperations", s.NumSlowSSLOperations), v("numRequests", s.NumRequests),
        v("tcpFastOpen", s.TcpFastOpen), v("serviceExecutors", s.ServiceExecutors);
  }
};

// Held by value in ServerStatus, so a reply without `repl` gives an empty SetName, both flags
// false and no hosts. IsMaster being false therefore does not imply Secondary, and the flags mean
// little unless the section was there.
struct ReplData {
  TQ_STATUS_RECORD;
  std::string SetName;
  // The key is all lower case; `isMaster` would not match it.
  bool IsMaster = false;  // ismaster
  bool Secondary = false;
  // Keeps array elements in a sequence, unlike the maps below, and is empty when the key is
  // absent.
  std::vector<std::string> Hosts;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("setName", s.SetName), v("ismaster", s.IsMaster), v("secondary", s.Secondary),
        v("hosts", s.Hosts);
  }
};

// Serves two sections of the reply, `opcounters` and `opcountersRepl`. They are separate sets of
// numbers, so a reader that adds them up must mean to.
struct OpcountersData {
  TQ_STATUS_RECORD;
  int64_t Insert = 0, Query = 0, Update = 0, Delete = 0, Getmore = 0, Command = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("insert", s.Insert), v("query", s.Query), v("update", s.Update), v("delete", s.Delete),
        v("getmore", s.Getmore), v("command", s.Command);
  }
};

// One element of the `histogram` array in OpLatenciesMetaData. It carries the marker like any
// record, so a visitor that handles a vector of records can walk each element with this same
// Visit.
struct OpLatenciesHistogram {
  TQ_STATUS_RECORD;
  int64_t Micros = 0, Count = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("micros", s.Micros), v("count", s.Count);
  }
};

// One shape for reads, writes and commands. An average latency is Latency divided by Ops, for
// instance 900 / 3 = 300; the reader has to handle Ops being 0, which is also the value for an
// absent section.
struct OpLatenciesMetaData {
  TQ_STATUS_RECORD;
  int64_t Latency = 0, Ops = 0;
  // A vector and not a map, so the buckets stay a sequence and two with the same Micros would not
  // merge.
  std::vector<OpLatenciesHistogram> Histogram;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("latency", s.Latency), v("ops", s.Ops), v("histogram", s.Histogram);
  }
};

struct OpLatenciesData {
  TQ_STATUS_RECORD;
  OpLatenciesMetaData Reads, Writes, Commands;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("reads", s.Reads), v("writes", s.Writes), v("commands", s.Commands);
  }
};

// Mixes fixed counters with two maps whose keys come from the server. The fixed keys `wmajority`
// and `none` are not part of either map.
struct OpWriteConcernCountersMetaData {
  TQ_STATUS_RECORD;
  int64_t WMajority = 0;  // wmajority
  // The keys are numbers in text form, as BSON keys are text. std::map sorts them as text, so "10"
  // comes before "2"; convert the key before relying on numeric order.
  Int64Map WNum;          // wnum
  // The keys are names chosen by the server and its settings, so this map is subject to the
  // kMaxKeyedNames bound. Its size is not a dependable count of tags once the bound is reached.
  Int64Map WTag;          // wtag
  int64_t None = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("wmajority", s.WMajority), v("wnum", s.WNum), v("wtag", s.WTag), v("none", s.None);
  }
};

// The keys `insert`, `update` and `delete` hold documents here but plain integers in
// OpcountersData. This causes no clash, since a key is looked up within its own sub-document.
struct OpWriteConcernCountersData {
  TQ_STATUS_RECORD;
  OpWriteConcernCountersMetaData Insert, Update, Delete;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("insert", s.Insert), v("update", s.Update), v("delete", s.Delete);
  }
};

// A text, a double and integers in one section, each read by its own rule, so an unusable value in
// one leaves the others as they are.
struct OplogTruncationData {
  TQ_STATUS_RECORD;
  int64_t TotalTimeProcessingMicros = 0;
  std::string ProcessingMethod;
  // A double so that part of an hour is kept: a retention of 1.5 hours would become 1 in an
  // integer field.
  double OplogMinRetentionHours = 0;
  int64_t TotalTimeTruncatingMicros = 0, TruncateCount = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("totalTimeProcessingMicros", s.TotalTimeProcessingMicros),
        v("processingMethod", s.ProcessingMethod),
        v("oplogMinRetentionHours", s.OplogMinRetentionHours),
        v("totalTimeTruncatingMicros", s.TotalTimeTruncatingMicros),
        v("truncateCount", s.TruncateCount);
  }
};

// Used both for the totals and for each database in RecordStatsContainer. Its two fields are what
// kNamesPerEntry there counts, so a field added here calls for raising that constant.
struct RecordStatsData {
  TQ_STATUS_RECORD;
  int64_t AccessesNotInMemory = 0, PageFaultExceptionsThrown = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("accessesNotInMemory", s.AccessesNotInMemory),
        v("pageFaultExceptionsThrown", s.PageFaultExceptionsThrown);
  }
};

// `recordStats`: its two counters are the totals; every other key is a database.
struct RecordStatsContainer {
  TQ_STATUS_RECORD;
  // One database yields two metric names, one for each field of RecordStatsData. Keep the two in
  // step, or the bound below admits too many or too few databases.
  static constexpr size_t kNamesPerEntry = 2;
  // Works out at 65536 / 2 = 32768 databases. The limit is set in metric names and not in entries,
  // so a section with more fields per entry admits fewer of them.
  static constexpr size_t kMaxEntries = kMaxKeyedNames / kNamesPerEntry;
  RecordStatsData Totals;
  // Sorted by name, since it is a std::map, so iteration does not follow the order of the reply,
  // though that order decides which databases are kept beyond the bound.
  std::map<std::string, RecordStatsData> Database;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    // Calls the other record's Visit directly, without a key, because the two totals lie in the
    // same document as the databases and not in a sub-document. Passing Totals to v under a key
    // would make the visitor look for a nested document instead.
    RecordStatsData::Visit(s.Totals, v);
    // Hands over the map as a whole, since its keys are known only from the reply. It comes after
    // the totals, whose keys belong to the same document and must not be taken for databases.
    v("", s.Database);
  }
};

// Shared by both kinds of operation in ReadConcernCountersData. The two counts are kept apart, and
// there is no total field, so a reader that wants one adds them.
struct OpsSnapshotData {
  TQ_STATUS_RECORD;
  int64_t WithClusterTime = 0, WithoutClusterTime = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("withClusterTime", s.WithClusterTime), v("withoutClusterTime", s.WithoutClusterTime);
  }
};

// Has `available` and `linearizable`, which TransactionOpsData lacks. That is why the two are
// separate types; sharing one would show zeros for levels the other section has no key for.
struct NonTransactionOpsData {
  TQ_STATUS_RECORD;
  int64_t None = 0, Local = 0, Available = 0, Majority = 0;
  OpsSnapshotData Snapshot;
  int64_t Linearizable = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("none", s.None), v("local", s.Local), v("available", s.Available), v("majority", s.Majority),
        v("snapshot", s.Snapshot), v("linearizable", s.Linearizable);
  }
};

// Three flat counters and the nested snapshot record. Code that handles both kinds of operation
// generically cannot count on the fields found only in NonTransactionOpsData.
struct TransactionOpsData {
  TQ_STATUS_RECORD;
  int64_t None = 0, Local = 0, Majority = 0;
  OpsSnapshotData Snapshot;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("none", s.None), v("local", s.Local), v("majority", s.Majority), v("snapshot", s.Snapshot);
  }
};

// Purely a grouping level with no counters of its own; both halves exist even when
// `readConcernCounters` is absent, filled with zeros.
struct ReadConcernCountersData {
  TQ_STATUS_RECORD;
  NonTransactionOpsData NonTransactionOps;
  TransactionOpsData TransactionOps;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("nonTransactionOps", s.NonTransactionOps), v("transactionOps", s.TransactionOps);
  }
};

// Describes the write concern of a single transaction, under
// transactions.lastCommittedTransaction.writeConcern, and is not a counter like its neighbours;
// summing or differencing it between replies makes no sense.
struct WriteConcernData {
  TQ_STATUS_RECORD;
  // Compare it as text: a reply with w: 1 gives "1", so a numeric comparison needs a conversion
  // that can cope with "majority" and with the empty text of an absent key.
  std::string W;         // a number (1) or a mode ("majority"); both read as text
  int64_t WTimeout = 0;  // wtimeout
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("w", s.W), v("wtimeout", s.WTimeout);
  }
};

// A snapshot of one transaction amid running totals. With no such sub-document in the reply it
// reads as zeros with an empty W.
struct LastCommittedTransactionData {
  TQ_STATUS_RECORD;
  int64_t OperationCount = 0, OplogOperationBytes = 0;
  WriteConcernData WriteConcern;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("operationCount", s.OperationCount), v("oplogOperationBytes", s.OplogOperationBytes),
        v("writeConcern", s.WriteConcern);
  }
};

// The shared shape of the five commit types. Initiated and Successful are independent readings, so
// their difference may include commits still in progress as well as failed ones.
struct CommitTypeMetaData {
  TQ_STATUS_RECORD;
  int64_t Initiated = 0, Successful = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("initiated", s.Initiated), v("successful", s.Successful);
  }
};

// Five members of one type, so the compiler does not notice a key paired with the wrong member in
// Visit; check each pair by name when editing.
struct CommitTypeData {
  TQ_STATUS_RECORD;
  CommitTypeMetaData NoShards, SingleWriteShard, ReadOnly, TwoPhaseCommit, RecoverWithToken;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("noShards", s.NoShards), v("singleWriteShard", s.SingleWriteShard), v("readOnly", s.ReadOnly),
        v("twoPhaseCommit", s.TwoPhaseCommit), v("recoverWithToken", s.RecoverWithToken);
  }
};

struct TransactionsData {
  TQ_STATUS_RECORD;
  // The names mix running totals with current levels: TotalStarted is a total, CurrentOpen a level
  // at the time of the reply. A rate between two replies is meaningful for the former, while the
  // latter should be reported as it stands.
  int64_t RetriedCommandsCount = 0, RetriedStatementsCount = 0,
          TransactionsCollectionWriteCount = 0, CurrentActive = 0, CurrentInactive = 0,
          CurrentOpen = 0, TotalAborted = 0, TotalCommitted = 0, TotalStarted = 0,
          TotalPrepared = 0, TotalPreparedThenCommitted = 0, TotalPreparedThenAborted = 0,
          CurrentPrepared = 0;
  LastCommittedTransactionData LastCommittedTransaction;
  // Keyed by cause, with names the server chooses, so a new cause turns up without a change here.
  // A cause the reply does not list is missing from the map and not 0; look it up with find, not
  // at.
  Int64Map AbortCause;
  int64_t TotalContactedParticipants = 0, TotalRequestsTargeted = 0;
  CommitTypeData CommitTypes;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("retriedCommandsCount", s.RetriedCommandsCount),
        v("retriedStatementsCount", s.RetriedStatementsCount),
        v("transactionsCollectionWriteCount", s.TransactionsCollectionWriteCount),
        v("currentActive", s.CurrentActive), v("currentInactive", s.CurrentInactive),
        v("currentOpen", s.CurrentOpen), v("totalAborted", s.TotalAborted),
        v("totalCommitted", s.TotalCommitted), v("totalStarted", s.TotalStarted),
        v("totalPrepared", s.TotalPrepared),
        v("totalPreparedThenCommitted", s.TotalPreparedThenCommitted),
        v("totalPreparedThenAborted", s.TotalPreparedThenAborted),
        v("currentPrepared", s.CurrentPrepared),
        v("lastCommittedTransaction", s.LastCommittedTransaction), v("abortCause", s.AbortCause),
        v("totalContactedParticipants", s.TotalContactedParticipants),
        v("totalRequestsTargeted", s.TotalRequestsTargeted), v("commitTypes", s.CommitTypes);
  }
};

// Flat apart from one flag. Supported is false both when the server says so and when `mem` is
// absent, so it cannot by itself prove that the section was sent.
struct MemData {
  TQ_STATUS_RECORD;
  int64_t Bits = 0, Resident = 0, Virtual = 0;
  bool Supported = false;
  int64_t Mapped = 0, MappedWithJournal = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("bits", s.Bits), v("resident", s.Resident), v("virtual", s.Virtual),
        v("supported", s.Supported), v("mapped", s.Mapped),
        v("mappedWithJournal", s.MappedWithJournal);
  }
};

struct OpenData {
  TQ_STATUS_RECORD;
  int64_t NoTimeout = 0, Pinned = 0, Total = 0, MultiTarget = 0, SingleTarget = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("noTimeout", s.NoTimeout), v("pinned", s.Pinned), v("total", s.Total),
        v("multiTarget", s.MultiTarget), v("singleTarget", s.SingleTarget);
  }
};

// The nested counterpart of DeprecatedCursorsData. MetricsData holds it as an optional, which lets
// a reader choose between the two sections according to which one the reply has.
struct CursorData {
  TQ_STATUS_RECORD;
  int64_t TimedOut = 0;
  OpenData Open;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("timedOut", s.TimedOut), v("open", s.Open);
  }
};

// Four independent counters at metrics.document. Their keys are past participles (`inserted`),
// unlike `insert` in OpcountersData, so the two key lists cannot be exchanged.
struct DocumentData {
  TQ_STATUS_RECORD;
  int64_t Deleted = 0, Inserted = 0, Returned = 0, Updated = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("deleted", s.Deleted), v("inserted", s.Inserted), v("returned", s.Returned),
        v("updated", s.Updated);
  }
};

// A count with its total time, reused by GetLastErrorData, ApplyData, ReplNetworkData, OplogData
// and PreloadData. A mean is TotalMillis over Num, say 10 / 4 = 2.5 in floating point; the reader
// must guard against Num being 0, the default.
struct OpTotalsData {
  TQ_STATUS_RECORD;
  int64_t Num = 0, TotalMillis = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("num", s.Num), v("totalMillis", s.TotalMillis);
  }
};

// The keys `wtime` and `wtimeouts` look alike but differ in type: the first holds a document with
// a count and a time, the second a plain number.
struct GetLastErrorData {
  TQ_STATUS_RECORD;
  OpTotalsData Wtime;
  int64_t Wtimeouts = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("wtime", s.Wtime), v("wtimeouts", s.Wtimeouts);
  }
};

struct OperationData {
  TQ_STATUS_RECORD;
  int64_t Fastmod = 0, Idhack = 0, ScanAndOrder = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("fastmod", s.Fastmod), v("idhack", s.Idhack), v("scanAndOrder", s.ScanAndOrder);
  }
};

// A level of its own below queryExecutor. NonTailable and Total are both read as sent, so nothing
// guarantees that the first stays below the second.
struct CollectionScansData {
  TQ_STATUS_RECORD;
  int64_t NonTailable = 0, Total = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("nonTailable", s.NonTailable), v("total", s.Total);
  }
};

// Two flat counters next to a nested record; on a server that sends no `collectionScans`, the flat
// ones are still read and the nested ones stay 0.
struct QueryExecutorData {
  TQ_STATUS_RECORD;
  int64_t Scanned = 0, ScannedObjects = 0;
  CollectionScansData CollectionScans;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("scanned", s.Scanned), v("scannedObjects", s.ScannedObjects),
        v("collectionScans", s.CollectionScans);
  }
};

// A record for a single number, needed because the number lies one document deeper, at
// metrics.record.moves. Flattening it into MetricsData would look for the key at the wrong level.
struct RecordData {
  TQ_STATUS_RECORD;
  int64_t Moves = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("moves", s.Moves);
  }
};

struct PoolData {
  TQ_STATUS_RECORD;
  int64_t InProgressCount = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("inProgressCount", s.InProgressCount);
  }
};

struct QueuesData {
  TQ_STATUS_RECORD;
  int64_t NetworkInProgress = 0, Sleepers = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("networkInProgress", s.NetworkInProgress), v("sleepers", s.Sleepers);
  }
};

// Combines two nested records, a counter, a flag and a text. NetworkInterface is free text, so
// treat it as a label and not as a number to report.
struct ExecutorData {
  TQ_STATUS_RECORD;
  PoolData Pool;
  QueuesData Queues;
  int64_t UnsignaledEvents = 0;
  bool ShuttingDown = false;
  std::string NetworkInterface;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("pool", s.Pool), v("queues", s.Queues), v("unsignaledEvents", s.UnsignaledEvents),
        v("shuttingDown", s.ShuttingDown), v("networkInterface", s.NetworkInterface);
  }
};

// Batches has both a count and a time while Ops is a bare count, so a time per operation has to
// use Batches.TotalMillis over Ops, with a guard for 0.
struct ApplyData {
  TQ_STATUS_RECORD;
  OpTotalsData Batches;
  int64_t Ops = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("batches", s.Batches), v("ops", s.Ops);
  }
};

// A fill level is SizeBytes over MaxSizeBytes, for example 64 / 256 = 0.25. Check MaxSizeBytes
// first, as it is 0 when the key is absent.
struct BufferData {
  TQ_STATUS_RECORD;
  int64_t Count = 0, MaxSizeBytes = 0, SizeBytes = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("count", s.Count), v("maxSizeBytes", s.MaxSizeBytes), v("sizeBytes", s.SizeBytes);
  }
};

struct InitialSyncData {
  TQ_STATUS_RECORD;
  int64_t Completed = 0, FailedAttempts = 0, Failures = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("completed", s.Completed), v("failedAttempts", s.FailedAttempts), v("failures", s.Failures);
  }
};

// `ops` and `bytes` are plain numbers, but `getmores` is a document with its own count and time.
// ApplyData has an `ops` key as well, under another parent.
struct ReplNetworkData {
  TQ_STATUS_RECORD;
  int64_t Bytes = 0;
  OpTotalsData Getmores;
  int64_t Ops = 0, ReadersCreated = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("bytes", s.Bytes), v("getmores", s.Getmores), v("ops", s.Ops),
        v("readersCreated", s.ReadersCreated);
  }
};

// One counter at metrics.repl.reconfig. Its long key must match letter for letter; a typing error
// would show up only as a lasting 0.
struct ReconfigData {
  TQ_STATUS_RECORD;
  int64_t NumAutoReconfigsForRemovalOfNewlyAddedFields = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("numAutoReconfigsForRemovalOfNewlyAddedFields",
      s.NumAutoReconfigsForRemovalOfNewlyAddedFields);
  }
};

struct StepDownData {
  TQ_STATUS_RECORD;
  int64_t UserOperationsKilled = 0, UserOperationsRunning = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("userOperationsKilled", s.UserOperationsKilled),
        v("userOperationsRunning", s.UserOperationsRunning);
  }
};

struct SyncSourceData {
  TQ_STATUS_RECORD;
  int64_t NumSelections = 0, NumTimesChoseSame = 0, NumTimesChoseDifferent = 0,
          NumTimesCouldNotFind = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("numSelections", s.NumSelections), v("numTimesChoseSame", s.NumTimesChoseSame),
        v("numTimesChoseDifferent", s.NumTimesChoseDifferent),
        v("numTimesCouldNotFind", s.NumTimesCouldNotFind);
  }
};

// Insert is a count with a time here, whereas OpcountersData has a bare number under the same key.
// InsertBytes is a sibling of that document and not a part of it.
struct OplogData {
  TQ_STATUS_RECORD;
  OpTotalsData Insert;
  int64_t InsertBytes = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("insert", s.Insert), v("insertBytes", s.InsertBytes);
  }
};

// Docs and Indexes share OpTotalsData, so each has its own count and time, and a mean over both
// must add the two counts before dividing.
struct PreloadData {
  TQ_STATUS_RECORD;
  OpTotalsData Docs, Indexes;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("docs", s.Docs), v("indexes", s.Indexes);
  }
};

// Gathers the ten parts of metrics.repl, each by value. A server that leaves some of them out
// gives zeros there, so a 0 does not show that the part was reported.
struct ReplMetricsData {
  TQ_STATUS_RECORD;
  ExecutorData Executor;
  ApplyData Apply;
  BufferData Buffer;
  InitialSyncData InitialSync;
  ReplNetworkData Network;
  ReconfigData Reconfig;
  StepDownData StepDown;
  SyncSourceData SyncSource;
  OplogData Oplog;
  PreloadData Preload;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("executor", s.Executor), v("apply", s.Apply), v("buffer", s.Buffer),
        v("initialSync", s.InitialSync), v("network", s.Network), v("reconfig", s.Reconfig),
        v("stepDown", s.StepDown), v("syncSource", s.SyncSource), v("oplog", s.Oplog),
        v("preload", s.Preload);
  }
};

// The innermost of three nested levels: the path is metrics.storage.freelist.search.scanned. Its
// `scanned` is unrelated to the one in QueryExecutorData.
struct SearchData {
  TQ_STATUS_RECORD;
  int64_t BucketExhausted = 0, Requests = 0, Scanned = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("bucketExhausted", s.BucketExhausted), v("requests", s.Requests), v("scanned", s.Scanned);
  }
};

struct FreelistData {
  TQ_STATUS_RECORD;
  SearchData Search;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("search", s.Search);
  }
};

// An optional in MetricsData, though Freelist inside it is not: once Storage is present, the inner
// records can be read without further tests, possibly as zeros.
struct StorageData {
  TQ_STATUS_RECORD;
  FreelistData Freelist;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("freelist", s.Freelist);
  }
};

struct TTLData {
  TQ_STATUS_RECORD;
  int64_t DeletedDocuments = 0, Passes = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("deletedDocuments", s.DeletedDocuments), v("passes", s.Passes);
  }
};

// Two of the nine parts are optional and the rest are held by value. Presence can thus be tested
// for `cursor` and `storage`, while for the other parts an absent section and one of zeros look
// alike.
struct MetricsData {
  TQ_STATUS_RECORD;
  // Absent is different from a record of zeros here, so a reader can fall back to
  // ServerStatus::DeprecatedCursors. Test it before dereferencing; reading an empty optional is
  // undefined behaviour.
  std::optional<CursorData> Cursor;
  DocumentData Document;
  GetLastErrorData GetLastError;
  OperationData Operation;
  QueryExecutorData QueryExecutor;
  RecordData Record;
  ReplMetricsData Repl;
  // Set when the reply has the sub-document, even an empty one, which then gives a present record
  // full of zeros.
  std::optional<StorageData> Storage;
  TTLData TTL;  // ttl
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("cursor", s.Cursor), v("document", s.Document), v("getLastError", s.GetLastError),
        v("operation", s.Operation), v("queryExecutor", s.QueryExecutor), v("record", s.Record),
        v("repl", s.Repl), v("storage", s.Storage), v("ttl", s.TTL);
  }
};

// ---- locks

// The layout of `locks`.
enum class LockMode : unsigned {
  // The values are written out so that they stay the same when converted to numbers, whatever
  // enumerators are added later. This one is also the initial value of ServerStatus::LocksVersion,
  // so finding it there does not prove that any locks were read.
  k24 = 0,  // per database, servers before 3.0.0 (Locks24)
  k30 = 1,  // per lock type, 3.0.0 and later (Locks30)
};

// Holds four numbers by lock scope and kind. Lock30Mode has the same four keys, but with other
// meanings, so the two types must not be merged.
struct Lock24Mode {
  TQ_STATUS_RECORD;
  int64_t GlobalR = 0;  // R
  int64_t GlobalW = 0;  // W
  int64_t DbR = 0;      // r
  int64_t DbW = 0;      // w
  template <class S, class V>
  static void Visit(S& s, V& v) {
    // The keys differ only in case, `R` from `r` and `W` from `w`, so the match has to respect
    // case; otherwise the global and the database figures would mix.
    v("R", s.GlobalR), v("W", s.GlobalW), v("r", s.DbR), v("w", s.DbW);
  }
};

// Two measures with four modes each, hence eight numbers per entry. Both are times in
// microseconds, as their keys say; this layout has no counts of acquisitions, unlike Locks30Data.
struct Locks24Data {
  TQ_STATUS_RECORD;
  Lock24Mode TimeLockedMicros, TimeAcquiringMicros;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("timeLockedMicros", s.TimeLockedMicros), v("timeAcquiringMicros", s.TimeAcquiringMicros);
  }
};

// `locks` before 3.0.0: the entry under "." holds the totals, every other key is a database.
struct Locks24DataContainer {
  TQ_STATUS_RECORD;
  // Eight is 2 measures in Locks24Data times 4 modes in Lock24Mode. Nothing ties it to those types
  // automatically, so adding a field to either means changing it here as well.
  static constexpr size_t kNamesPerEntry = 8;
  // Works out at 65536 / 8 = 8192 databases.
  static constexpr size_t kMaxEntries = kMaxKeyedNames / kNamesPerEntry;
  Locks24Data Totals;  // .
  // Holds the databases apart from the totals, so adding up its entries does not count the "."
  // entry twice.
  std::map<std::string, Locks24Data> Database;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    // The fixed key "." is visited first and filled into Totals; the map then stands for keys that
    // can't be listed in advance.
    v(".", s.Totals), v("", s.Database);
  }
};

// The same letters as in Lock24Mode, read as lock modes: the capitals are the plain shared and
// exclusive modes, the small letters their intent forms. The case of a key is therefore
// significant here too.
struct Lock30Mode {
  TQ_STATUS_RECORD;
  int64_t Shared = 0;           // R
  int64_t Exclusive = 0;        // W
  int64_t IntentShared = 0;     // r
  int64_t IntentExclusive = 0;  // w
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("R", s.Shared), v("W", s.Exclusive), v("r", s.IntentShared), v("w", s.IntentExclusive);
  }
};

struct Locks30Data {
  TQ_STATUS_RECORD;
  // The first three count events and the last is a time in microseconds, though all four have the
  // same type. Don't add them together; a mean wait is TimeAcquiringMicros over AcquireWaitCount
  // for the same mode, with a guard for 0.
  Lock30Mode AcquireCount, AcquireWaitCount, DeadlockCount, TimeAcquiringMicros;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("acquireCount", s.AcquireCount), v("acquireWaitCount", s.AcquireWaitCount),
        v("deadlockCount", s.DeadlockCount), v("timeAcquiringMicros", s.TimeAcquiringMicros);
  }
};

// `locks` from 3.0.0 on: every key is a lock type (Global, Database, Collection, oplog, ...).
struct Locks30DataContainer {
  TQ_STATUS_RECORD;
  // Sixteen is 4 measures in Locks30Data times 4 modes in Lock30Mode, and has to follow any change
  // to either type.
  static constexpr size_t kNamesPerEntry = 16;
  // Works out at 65536 / 16 = 4096 lock types, half as many entries as the older layout admits,
  // since each yields twice the names.
  static constexpr size_t kMaxEntries = kMaxKeyedNames / kNamesPerEntry;
  // Holds no separate totals, unlike Locks24DataContainer, so code working on both layouts needs a
  // branch. Iteration is by sorted name, with capitals before small letters: "Global" comes before
  // "oplog".
  std::map<std::string, Locks30Data> M;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("", s.M);
  }
};

// ---- WiredTiger

// The statistics of one storage-engine group as the engine names them ("bytes currently in
// the cache"), each with its value read as a signed 64-bit integer (leniently, like every
// integer field). Keeps the group's raw bytes; iteration is in the reply's order and ends after
// the first kMaxKeyedNames statistics.
class StatMap {
 public:
  // The state for a group the reply does not have: no bytes, size 0 and not cut. WiredTigerData
  // relies on it, as its two StatMap members are not optionals.
  StatMap() = default;
  explicit StatMap(const cmd::DocView& group);

  // True for an absent group as well as for one without entries, so it answers whether there is
  // something to report and not whether the key was sent.
  bool empty() const { return count_ == 0; }
  // The number of statistics ForEach goes through, not the number in the group. For a group of
  // 70000, size() is 65536 and cut() is true, yet Get may still find the last one.
  size_t size() const { return count_; }
  // Whether the group holds more statistics than are read.
  bool cut() const { return cut_; }
  // Calls fn(statistic, value) for every entry read, in order.
  void ForEach(const std::function<void(std::string_view, int64_t)>& fn) const;
  // The value of one statistic (exact, case-sensitive match), among all the group holds.
  std::optional<int64_t> Get(std::string_view statistic) const;
  // Returned by value and not kept as a member. The text it is made from belongs to this StatMap,
  // so don't let a view outlive the object or an assignment to it.
  cmd::DocView view() const;

 private:
  // An owned std::string, so a StatMap can be copied with the implicit members and each copy has
  // its own bytes. A view stored beside it would still refer to the bytes of the object copied
  // from.
  std::string raw_;  // the group's BSON bytes
  // Counts what is read and stays at or below kMaxKeyedNames, which makes it the place where
  // iteration ends. It has to be set together with raw_, or iteration and bytes would no longer
  // match.
  size_t count_ = 0;
  // Kept separately because the count alone is ambiguous: a count of 65536 fits both a group of
  // exactly that size and a longer one.
  bool cut_ = false;
};

// From here on the keys are the engine's own statistic texts, with spaces and capitals. They have
// to match exactly, and a statistic the engine renames simply reads as 0, with no error.
struct WiredTigerLsmData {
  TQ_STATUS_RECORD;
  int64_t SleepLsmCheckpointThrottle = 0, SleepLsmMergeThrottle = 0, RowsMergedLsmTree = 0,
          ApplicationWorkUnitsQueued = 0, MergeWorkUnitsQueued = 0, TreeQueueHitMaximum = 0,
          SwitchWorkUnitsQueued = 0, TreeMaintenanceOperationsScheduled = 0,
          TreeMaintenanceOperationsDiscarded = 0, TreeMaintenanceOperationsExecuted = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("sleep for LSM checkpoint throttle", s.SleepLsmCheckpointThrottle),
        v("sleep for LSM merge throttle", s.SleepLsmMergeThrottle),
        v("rows merged in an LSM tree", s.RowsMergedLsmTree),
        v("application work units currently queued", s.ApplicationWorkUnitsQueued),
        v("merge work units currently queued", s.MergeWorkUnitsQueued),
        v("tree queue hit maximum", s.TreeQueueHitMaximum),
        v("switch work units currently queued", s.SwitchWorkUnitsQueued),
        v("tree maintenance operations scheduled", s.TreeMaintenanceOperationsScheduled),
        v("tree maintenance operations discarded", s.TreeMaintenanceOperationsDiscarded),
        v("tree maintenance operations executed", s.TreeMaintenanceOperationsExecuted);
  }
};

// The keys speak of "number of", "total", "current" and "maximum" values, and only some of these
// grow steadily. Look at the key, not just the field name, before computing a rate from two
// replies.
struct WiredTigerAsyncData {
  TQ_STATUS_RECORD;
  int64_t NumAllocStateRaces = 0, NumOpsSlotsViewedAlloc = 0, CurrentWorkQueueLength = 0,
          NumFlushCalls = 0, NumOpsAllocFailed = 0, MaxWorkQueueLength = 0,
          NumWorkerFoundNoWork = 0, TotalAllocs = 0, TotalCompactCalls = 0, TotalInsertCalls = 0,
          TotalRemoveCalls = 0, TotalSearchCalls = 0, TotalUpdateCalls = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("number of allocation state races", s.NumAllocStateRaces),
        v("number of operation slots viewed for allocation", s.NumOpsSlotsViewedAlloc),
        v("current work queue length", s.CurrentWorkQueueLength),
        v("number of flush calls", s.NumFlushCalls),
        v("number of times operation allocation failed", s.NumOpsAllocFailed),
        v("maximum work queue length", s.MaxWorkQueueLength),
        v("number of times worker found no work", s.NumWorkerFoundNoWork),
        v("total allocations", s.TotalAllocs), v("total compact calls", s.TotalCompactCalls),
        v("total insert calls", s.TotalInsertCalls), v("total remove calls", s.TotalRemoveCalls),
        v("total search calls", s.TotalSearchCalls), v("total update calls", s.TotalUpdateCalls);
  }
};

// Mapped reads have their own keys beside the general ones, and nothing here adds or subtracts
// them. Note the hyphen in "blocks pre-loaded", which the field name lacks.
struct WiredTigerBlockManagerData {
  TQ_STATUS_RECORD;
  int64_t MappedBytesRead = 0, BytesRead = 0, BytesWritten = 0, BytesWrittenForCheckpoint = 0,
          MappedBlocksRead = 0, BlocksPreloaded = 0, BlocksRead = 0, BlocksWritten = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("mapped bytes read", s.MappedBytesRead), v("bytes read", s.BytesRead),
        v("bytes written", s.BytesWritten),
        v("bytes written for checkpoint", s.BytesWrittenForCheckpoint),
        v("mapped blocks read", s.MappedBlocksRead), v("blocks pre-loaded", s.BlocksPreloaded),
        v("blocks read", s.BlocksRead), v("blocks written", s.BlocksWritten);
  }
};

struct WiredTigerCursorData {
  TQ_STATUS_RECORD;
  int64_t CreateCalls = 0, InsertCalls = 0, NextCalls = 0, PrevCalls = 0, RemoveCalls = 0,
          ResetCalls = 0, RestartedSearches = 0, SearchCalls = 0, SearchNearCalls = 0,
          TruncateCalls = 0, UpdateCalls = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    // Ten of the eleven keys start with "cursor", but the one for truncation is plain "truncate
    // calls". Adding the prefix there for the sake of uniformity would make the lookup miss.
    v("cursor create calls", s.CreateCalls), v("cursor insert calls", s.InsertCalls),
        v("cursor next calls", s.NextCalls), v("cursor prev calls", s.PrevCalls),
        v("cursor remove calls", s.RemoveCalls), v("cursor reset calls", s.ResetCalls),
        v("cursor restarted searches", s.RestartedSearches),
        v("cursor search calls", s.SearchCalls), v("cursor search near calls", s.SearchNearCalls),
        v("truncate calls", s.TruncateCalls), v("cursor update calls", s.UpdateCalls);
  }
};

// The fields drop the spaces and hyphens of the keys, for instance in "time-of-death", so a key
// can't be rebuilt from a field name. ConnectionDataHandlesActive is a current level amid event
// counts.
struct WiredTigerDataHandleData {
  TQ_STATUS_RECORD;
  int64_t ConnectionDataHandlesActive = 0, SessionDhandlesSwept = 0, SessionSweepAttempts = 0,
          ConnectionSweepDhandlesClosed = 0, ConnectionSweepCandidateReferenced = 0,
          ConnectionSweepDhandlesRemovedFromHashList = 0, ConnectionSweepTimeOfDeathSets = 0,
          ConnectionSweeps = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("connection data handles currently active", s.ConnectionDataHandlesActive),
        v("session dhandles swept", s.SessionDhandlesSwept),
        v("session sweep attempts", s.SessionSweepAttempts),
        v("connection sweep dhandles closed", s.ConnectionSweepDhandlesClosed),
        v("connection sweep candidate became referenced", s.ConnectionSweepCandidateReferenced),
        v("connection sweep dhandles removed from hash list",
          s.ConnectionSweepDhandlesRemovedFromHashList),
        v("connection sweep time-of-death sets", s.ConnectionSweepTimeOfDeathSets),
        v("connection sweeps", s.ConnectionSweeps);
  }
};

struct WiredTigerLockData {
  TQ_STATUS_RECORD;
  int64_t CheckpointLockAcquisitions = 0, CheckpointLockApplicationThreadWaitTime = 0,
          CheckpointLockInternalThreadWaitTime = 0, HandleListLockEvictionThreadWaitTime = 0,
          MetadataLockAcquisitions = 0, MetadataLockApplicationThreadWaitTime = 0,
          MetadataLockInternalThreadWaitTime = 0, SchemaLockAcquisitions = 0,
          SchemaLockApplicationThreadWaitTime = 0, SchemaLockInternalThreadWaitTime = 0,
          TableLockAcquisitions = 0, TableLockApplicationThreadWaitTime = 0,
          TableLockInternalThreadWaitTime = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    // The times are in microseconds, which appears in the keys but not in the field names. The
    // last two keys have another wording ("time waiting for the table lock") than the checkpoint,
    // metadata and schema ones; keep it, as the match is exact.
    v("checkpoint lock acquisitions", s.CheckpointLockAcquisitions),
        v("checkpoint lock application thread wait time (usecs)",
          s.CheckpointLockApplicationThreadWaitTime),
        v("checkpoint lock internal thread wait time (usecs)",
          s.CheckpointLockInternalThreadWaitTime),
        v("handle-list lock eviction thread wait time (usecs)",
          s.HandleListLockEvictionThreadWaitTime),
        v("metadata lock acquisitions", s.MetadataLockAcquisitions),
        v("metadata lock application thread wait time (usecs)",
          s.MetadataLockApplicationThreadWaitTime),
        v("metadata lock internal thread wait time (usecs)", s.MetadataLockInternalThreadWaitTime),
        v("schema lock acquisitions", s.SchemaLockAcquisitions),
        v("schema lock application thread wait time (usecs)",
          s.SchemaLockApplicationThreadWaitTime),
        v("schema lock internal thread wait time (usecs)", s.SchemaLockInternalThreadWaitTime),
        v("table lock acquisitions", s.TableLockAcquisitions),
        v("table lock application thread time waiting for the table lock (usecs)",
          s.TableLockApplicationThreadWaitTime),
        v("table lock internal thread time waiting for the table lock (usecs)",
          s.TableLockInternalThreadWaitTime);
  }
};

// Byte sizes, record counts and operation counts share one type here, so the key is what shows the
// unit. MaxLogFileSize and NumPreAllocatedLogFilesToCreate read as settings and not as running
// counts.
struct WiredTigerLogData {
  TQ_STATUS_RECORD;
  int64_t TotalBufferSize = 0, TotalBytesPayloadData = 0, BytesWritten = 0,
          YieldsPreviousLogFileClose = 0, TotalSizeCompressedRecords = 0,
          TotalInMemorySizeCompressedRecords = 0, RecordsTooSmallToCompress = 0,
          RecordsNotCompressed = 0, RecordsCompressed = 0, FlushOperations = 0, MaxLogFileSize = 0,
          PreAllocatedLogFilesPrepared = 0, NumPreAllocatedLogFilesToCreate = 0,
          PreAllocatedLogFilesNotReadyMissed = 0, PreAllocatedLogFilesUsed = 0,
          ReleaseAdvancesWriteLsn = 0, RecordsProcessedLogScan = 0,
          ScanRecordsRequiringTwoReads = 0, ScanOperations = 0, ConsolidatedSlotClosures = 0,
          WrittenSlotsCoalesced = 0, LoggingBytesConsolidated = 0, ConsolidatedSlotJoins = 0,
          ConsolidatedSlotJoinRaces = 0, BusyReturnsAttemptingSwitchSlots = 0,
          ConsolidatedSlotJoinTransitions = 0, ConsolidatedSlotUnbufferedWrites = 0,
          SyncOperations = 0, SyncDirOperations = 0, ServerThreadAdvancesWriteLsn = 0,
          WriteOperations = 0, FilesManuallyZeroFilled = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("total log buffer size", s.TotalBufferSize),
        v("log bytes of payload data", s.TotalBytesPayloadData),
        v("log bytes written", s.BytesWritten),
        v("yields waiting for previous log file close", s.YieldsPreviousLogFileClose),
        v("total size of compressed records", s.TotalSizeCompressedRecords),
        v("total in-memory size of compressed records", s.TotalInMemorySizeCompressedRecords),
        v("log records too small to compress", s.RecordsTooSmallToCompress),
        v("log records not compressed", s.RecordsNotCompressed),
        v("log records compressed", s.RecordsCompressed),
        v("log flush operations", s.FlushOperations), v("maximum log file size", s.MaxLogFileSize),
        v("pre-allocated log files prepared", s.PreAllocatedLogFilesPrepared),
        v("number of pre-allocated log files to create", s.NumPreAllocatedLogFilesToCreate),
        v("pre-allocated log files not ready and missed", s.PreAllocatedLogFilesNotReadyMissed),
        v("pre-allocated log files used", s.PreAllocatedLogFilesUsed),
        v("log release advances write LSN", s.ReleaseAdvancesWriteLsn),
        v("records processed by log scan", s.RecordsProcessedLogScan),
        v("log scan records requiring two reads", s.ScanRecordsRequiringTwoReads),
        v("log scan operations", s.ScanOperations),
        v("consolidated slot closures", s.ConsolidatedSlotClosures),
        v("written slots coalesced", s.WrittenSlotsCoalesced),
        v("logging bytes consolidated", s.LoggingBytesConsolidated),
        v("consolidated slot joins", s.ConsolidatedSlotJoins),
        v("consolidated slot join races", s.ConsolidatedSlotJoinRaces),
        v("busy returns attempting to switch slots", s.BusyReturnsAttemptingSwitchSlots),
        v("consolidated slot join transitions", s.ConsolidatedSlotJoinTransitions),
        v("consolidated slot unbuffered writes", s.ConsolidatedSlotUnbufferedWrites),
        v("log sync operations", s.SyncOperations),
        v("log sync_dir operations", s.SyncDirOperations),
        v("log server thread advances write LSN", s.ServerThreadAdvancesWriteLsn),
        v("log write operations", s.WriteOperations),
        v("log files manually zero-filled", s.FilesManuallyZeroFilled);
  }
};

// The two fields on splits hold amounts "currently awaiting free", so they can fall between
// replies, unlike the calls counted beside them; a negative difference there is normal.
struct WiredTigerReconciliationData {
  TQ_STATUS_RECORD;
  int64_t PagesDeleted = 0, FastPathPagesDeleted = 0, PageReconciliationCalls = 0,
          PageReconciliationCallsEviction = 0, SplitBytesAwaitingFree = 0,
          SplitObjectsAwaitingFree = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("pages deleted", s.PagesDeleted), v("fast-path pages deleted", s.FastPathPagesDeleted),
        v("page reconciliation calls", s.PageReconciliationCalls),
        v("page reconciliation calls for eviction", s.PageReconciliationCallsEviction),
        v("split bytes currently awaiting free", s.SplitBytesAwaitingFree),
        v("split objects currently awaiting free", s.SplitObjectsAwaitingFree);
  }
};

// Both values are levels at the time of the reply and may go down, so they should be reported as
// they are and not turned into rates.
struct WiredTigerSessionData {
  TQ_STATUS_RECORD;
  int64_t OpenCursorCount = 0, OpenSessionCount = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("open cursor count", s.OpenCursorCount), v("open session count", s.OpenSessionCount);
  }
};

// Counts calls active at the moment of the reply. A 0 here is an ordinary reading, and the
// enclosing optional tells it from an absent group.
struct WiredTigerThreadStateData {
  TQ_STATUS_RECORD;
  int64_t ActiveFsyncCalls = 0, ActiveReadCalls = 0, ActiveWriteCalls = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("active filesystem fsync calls", s.ActiveFsyncCalls),
        v("active filesystem read calls", s.ActiveReadCalls),
        v("active filesystem write calls", s.ActiveWriteCalls);
  }
};

// The first two fields and the last are times in microseconds, while the four "blocked" ones are
// counts. They share a type, so the unit has to be taken from the key.
struct WiredTigerThreadYieldData {
  TQ_STATUS_RECORD;
  int64_t ApplicationThreadTimeEvicting = 0, ApplicationThreadTimeWaitingForCache = 0,
          PageAcquireBusyBlocked = 0, PageAcquireEvictionBlocked = 0, PageAcquireLockedBlocked = 0,
          PageAcquireReadBlocked = 0, PageAcquireTimeSleeping = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("application thread time evicting (usecs)", s.ApplicationThreadTimeEvicting),
        v("application thread time waiting for cache (usecs)",
          s.ApplicationThreadTimeWaitingForCache),
        v("page acquire busy blocked", s.PageAcquireBusyBlocked),
        v("page acquire eviction blocked", s.PageAcquireEvictionBlocked),
        v("page acquire locked blocked", s.PageAcquireLockedBlocked),
        v("page acquire read blocked", s.PageAcquireReadBlocked),
        v("page acquire time sleeping (usecs)", s.PageAcquireTimeSleeping);
  }
};

struct WiredTigerTransactionData {
  TQ_STATUS_RECORD;
  // The checkpoint times are in milliseconds, unlike the microseconds of WiredTigerLockData, so
  // comparing them needs a factor of 1000. CheckpointCurrentlyRunning is read as a number, so test
  // it against 0.
  int64_t Begins = 0, Checkpoints = 0, CheckpointGeneration = 0, CheckpointCurrentlyRunning = 0,
          CheckpointMaxTime = 0, CheckpointMinTime = 0, CheckpointMostRecentTime = 0,
          CheckpointTotalTime = 0, Committed = 0, FailuresDueToCacheOverflow = 0,
          RangeOfIdsPinnedByCheckpoint = 0, RangeOfIdsPinned = 0, RangeOfIdsPinnedBySnapshots = 0,
          RolledBack = 0, NumNamedSnapshotsCreated = 0, NumNamedSnapshotsDropped = 0, SyncCalls = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    // Some keys begin with "transaction" and others with "transactions" ("transactions committed",
    // "transactions rolled back"). The exact match makes that one letter matter.
    v("transaction begins", s.Begins), v("transaction checkpoints", s.Checkpoints),
        v("transaction checkpoint generation", s.CheckpointGeneration),
        v("transaction checkpoint currently running", s.CheckpointCurrentlyRunning),
        v("transaction checkpoint max time (msecs)", s.CheckpointMaxTime),
        v("transaction checkpoint min time (msecs)", s.CheckpointMinTime),
        v("transaction checkpoint most recent time (msecs)", s.CheckpointMostRecentTime),
        v("transaction checkpoint total time (msecs)", s.CheckpointTotalTime),
        v("transactions committed", s.Committed),
        v("transaction failures due to cache overflow", s.FailuresDueToCacheOverflow),
        v("transaction range of IDs currently pinned by a checkpoint",
          s.RangeOfIdsPinnedByCheckpoint),
        v("transaction range of IDs currently pinned", s.RangeOfIdsPinned),
        v("transaction range of IDs currently pinned by named snapshots",
          s.RangeOfIdsPinnedBySnapshots),
        v("transactions rolled back", s.RolledBack),
        v("number of named snapshots created", s.NumNamedSnapshotsCreated),
        v("number of named snapshots dropped", s.NumNamedSnapshotsDropped),
        v("transaction sync calls", s.SyncCalls);
  }
};

// The tickets of one direction. Each of the three numbers is read by itself, so don't assume that
// Out plus Available equals TotalTickets; an absent key leaves one of them at 0.
struct WiredTigerConcTransactionsElemData {
  TQ_STATUS_RECORD;
  int64_t Out = 0, Available = 0, TotalTickets = 0;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("out", s.Out), v("available", s.Available), v("totalTickets", s.TotalTickets);
  }
};

struct WiredTigerConcTransactionsData {
  TQ_STATUS_RECORD;
  // Each direction is optional within a section that is optional too, so a reader tests
  // WiredTiger, then ConcTransactions, then Read or Write, before using a ticket count.
  std::optional<WiredTigerConcTransactionsElemData> Read, Write;
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("read", s.Read), v("write", s.Write);
  }
};

// The typed groups are optionals, so a reader can skip a group the engine does not report instead
// of sending zeros for it.
struct WiredTigerData {
  TQ_STATUS_RECORD;
  std::optional<WiredTigerLsmData> Lsm;  // LSM
  std::optional<WiredTigerAsyncData> Async;
  std::optional<WiredTigerBlockManagerData> BlockManager;  // block-manager
  // Kept by name instead of in typed fields, so a statistic the engine adds shows up without a
  // change here. As it is no status record, a visitor needs its own handling for StatMap.
  StatMap Cache;
  StatMap Connection;
  std::optional<WiredTigerCursorData> Cursor;
  std::optional<WiredTigerDataHandleData> DataHandle;  // data-handle
  std::optional<WiredTigerLockData> Lock;
  std::optional<WiredTigerLogData> Log;
  std::optional<WiredTigerReconciliationData> Reconciliation;
  std::optional<WiredTigerSessionData> Session;
  std::optional<WiredTigerThreadStateData> ThreadState;  // thread-state
  std::optional<WiredTigerThreadYieldData> ThreadYield;  // thread-yield
  std::optional<WiredTigerTransactionData> Transaction;
  // Its key sits in the same document as the engine's statistic groups, but is written in camel
  // case, unlike hyphenated ones such as `thread-yield`.
  std::optional<WiredTigerConcTransactionsData> ConcTransactions;  // concurrentTransactions
  template <class S, class V>
  static void Visit(S& s, V& v) {
    v("LSM", s.Lsm), v("async", s.Async), v("block-manager", s.BlockManager), v("cache", s.Cache),
        v("connection", s.Connection), v("cursor", s.Cursor), v("data-handle", s.DataHandle),
        v("lock", s.Lock), v("log", s.Log), v("reconciliation", s.Reconciliation),
        v("session", s.Session), v("thread-state", s.ThreadState), v("thread-yield", s.ThreadYield),
        v("transaction", s.Transaction), v("concurrentTransactions", s.ConcTransactions);
  }
};

// ---- the reply

struct ServerStatus {
  // The top record carries the marker as well, so the same walk that handles nested records can
  // start here.
  TQ_STATUS_RECORD;
  // Kept as sent, suffix included; the cut at the first '-' applies to the check. Thus "3.0.0-rc1"
  // is checked as 3.0.0 and leads to the per-lock-type layout, while "2.6.12" leads to the
  // per-database one.
  std::string Version;
  std::string Host;
  std::string Process;
  int64_t Pid = 0;
  int64_t Uptime = 0;
  // The server's clock, not the agent's, and possibly unset. Test it before use, and don't
  // subtract it from a local time without allowing for a difference between the clocks.
  Time LocalTime;
  // From here down to Metrics the sections are held by value, so they can be read without a
  // presence test, but a missing section can't be told from one with zeros.
  AssertsData Asserts;
  BackgroundFlushingData BackgroundFlushing;
  ConnectionsData Connections;
  DeprecatedCursorsData DeprecatedCursors;  // cursors
  DurData Dur;
  ElectionMetricsData ElectionMetrics;
  ExtraInfoData ExtraInfo;  // extra_info
  FlowControlData FlowControl;
  GlobalLockData GlobalLock;
  HedgingMetricsData HedgingMetrics;
  IndexCountersData IndexCounters;
  LogicalSessionRecordCacheData LogicalSessionRecordCache;
  NetworkData Network;
  ReplData Repl;
  OpcountersData Opcounters;
  // The same type as Opcounters, filled from its own key. Reading one for the other compiles, so
  // check the member name when using it.
  OpcountersData OpcountersRepl;
  OpLatenciesData OpLatencies;
  OpWriteConcernCountersData OpWriteConcernCounters;
  OplogTruncationData OplogTruncation;
  RecordStatsContainer RecordStats;
  ReadConcernCountersData ReadConcernCounters;
  bool WriteBacksQueued = false;
  TransactionsData Transactions;
  MemData Mem;
  MetricsData Metrics;
  // Starts at 0, so a reply without `ok` fails the same check as one with ok: 0. Servers may send
  // it as a double; 1.0 becomes 1 in this integer field and passes.
  int64_t Ok = 0;
  // The raw bytes of the `locks` sub-document; empty when the reply has none.
  std::string Locks;
  // Set by the decoder from Locks and the version, never read from the reply.
  std::optional<Locks24DataContainer> Locks24;
  // Test the optional itself before reading a layout, and use LocksVersion to choose which of the
  // two to look at.
  std::optional<Locks30DataContainer> Locks30;
  // Starts as k24 even in a record that was never decoded, so it has a meaning only after a
  // successful decode.
  LockMode LocksVersion = LockMode::k24;
  // Unset when the reply has no such document, as with a server running another storage engine.
  // The inner groups can be reached only after this test.
  std::optional<WiredTigerData> WiredTiger;  // wiredTiger

  // Every field read from the reply, by key (Locks and the lock containers are not among them).
  template <class S, class V>
  static void Visit(S& s, V& v) {
    // `version` comes first, but the layout of `locks` cannot be settled within this walk, since
    // it depends on the parsed version. Locks and the containers made from it are left out here,
    // so a visitor doesn't see them.
    v("version", s.Version), v("host", s.Host), v("process", s.Process), v("pid", s.Pid),
        v("uptime", s.Uptime), v("localTime", s.LocalTime), v("asserts", s.Asserts),
        v("backgroundFlushing", s.BackgroundFlushing), v("connections", s.Connections),
        v("cursors", s.DeprecatedCursors), v("dur", s.Dur), v("electionMetrics", s.ElectionMetrics),
        v("extra_info", s.ExtraInfo), v("flowControl", s.FlowControl),
        v("globalLock", s.GlobalLock), v("hedgingMetrics", s.HedgingMetrics),
        v("indexCounters", s.IndexCounters),
        v("logicalSessionRecordCache", s.LogicalSessionRecordCache), v("network", s.Network),
        v("repl", s.Repl), v("opcounters", s.Opcounters), v("opcountersRepl", s.OpcountersRepl),
        v("opLatencies", s.OpLatencies), v("opWriteConcernCounters", s.OpWriteConcernCounters),
        v("oplogTruncation", s.OplogTruncation), v("recordStats", s.RecordStats),
        v("readConcernCounters", s.ReadConcernCounters), v("writeBacksQueued", s.WriteBacksQueued),
        v("transactions", s.Transactions), v("mem", s.Mem), v("metrics", s.Metrics), v("ok", s.Ok),
        v("wiredTiger", s.WiredTiger);
  }

  // One line in the manner of Go's %v: the fields' values in braces, records nested, maps as
  // map[key:value ...], absent records as <nil>, texts quoted. For debug logs.
  std::string String() const;
};

#undef TQ_STATUS_RECORD

// The first server version whose `locks` are per lock type; also the lowest version for
// explain.
const version::Version& locksLayoutVersion();
// "error running serverStatus" and "error running serverStatus: unauthorized".
const kit::Error& ErrServerStatusFailed();
// Picked by searching the raw bytes and not one particular field, so a failed reply saying "not
// authorized on admin" gives this error, and so would those letters anywhere else in it. A reply
// whose `ok` is 1 never gets that far, whatever text it holds.
const kit::Error& ErrServerStatusUnauthorized();

// The decoder the command connector calls for a ServerStatus result (see the top of this
// file). `*out` should be freshly made; on error it may be partly filled and must not be used.
kit::Status DecodeBson(const cmd::DocView& reply, ServerStatus* out);

// For tests: forgets which keyed sections have had their WARN, so each warns again.
void ForgetCutSectionsForTesting();

// The same under the name the decoding hook has in the rest of the agent.
inline kit::Status UnmarshalBSON(const cmd::DocView& reply, ServerStatus* out) {
  // Forwards without adding a check, so both names share one behaviour, including that `out` is
  // unusable after an error. It is inline because it is defined in a header that several source
  // files may include.
  return DecodeBson(reply, out);
}

}  // namespace tq::status

#endif  // TQ_MONGO_STATUS_STATUS_TYPES_H_
