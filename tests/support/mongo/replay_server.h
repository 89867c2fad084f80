// A MongoDB server double for tests and the demo: it speaks the wire protocol to the real driver
// over a loopback socket and answers from documents recorded on real servers.
//
// Protocol: each connection starts with the legacy handshake ({isMaster: 1} over OP_QUERY,
// answered with OP_REPLY); every later command arrives as OP_MSG (or OP_QUERY) and is answered
// in kind. No compressors are advertised, so OP_COMPRESSED never arrives. The hello reply never
// carries `topologyVersion`, so the driver polls instead of streaming.
//
// Roles: a standalone mongod, a replica-set member (its state can change), a config server and
// a mongos. With a fixture directory (tests/fixtures/mongo), each role answers its usual
// commands from recorded replies:
//   - every role: serverStatus as recorded on the chosen server version, one second later on
//     each reply (uptime, uptimeMillis, uptimeEstimate, localTime); buildInfo, getCmdLineOpts
//     and hostInfo as recorded on 3.4.8 (for 3.x) or 4.0.4; connPoolStats as recorded on 4.2.8;
//   - every role: currentOp with the operations recorded in progress on a 7.0 server (a find
//     scanning its collection, an awaitable hello, a replication thread, a tailable getMore);
//   - every role but mongos: top as recorded (its "totals" with the server's "note");
//   - standalone: serverStatus without its "repl" section (some recordings come from
//     replica-set members), replSetGetStatus refused with 76 NoReplicationEnabled;
//   - replica-set member: replSetGetStatus and replSetGetConfig as recorded (a primary with an
//     arbiter), the hello reply made from them, and the member state set by the test;
//   - config server: the same with configsvr set, plus config.version, config.settings and
//     _configsvrBalancerStatus of an idle balancer;
//   - mongos: the recorded isMaster of a router; serverStatus without the sections a router
//     lacks (locks, wiredTiger, globalLock, repl, storageEngine, opcountersRepl);
//     config.version; replSetGetStatus and top are unknown commands.
// Not recorded anywhere, and therefore composed here in the server's shape: the hello fields
// of a mongod (size limits, wire versions, session time-out), {shardingState} of an unsharded
// server, the config.version and config.settings documents, the balancer status. FTDC-derived
// replies lack the reply's own "ok", which is added.
//
// Rules decide the answer to a command. A rule matches on the command name (any letter case),
// optionally on the text value of its first element (a collection name) and on the database;
// the most recently added matching rule wins, and a rule may be limited to a number of uses.
// Rules answer with fixed replies, a sequence of replies (the last repeats), replies that
// advance counters by a step on every use, a function of the request, a server error
// (ok: 0 with a code that is never 0), or a closed connection without reply. Delays are rules
// of their own and hold the reply back. Without a matching rule the server answers hello,
// ping, endSessions, find/getMore/listCollections/listDatabases/listIndexes over the
// collections it was given, collStats of those collections (composed in the server's shape:
// count, size and average of the documents given, storage and index sizes in whole 4 KB pages,
// int32 numbers where they fit), the authentication commands below, and "no such command" for
// anything else. Every role answers getLog from its log ring ("global": the last 1024 lines,
// at most 1 MB, with totalLinesWritten; "startupWarnings" empty; "*" the names; admin only)
// and the profile command (level per database, slowms and sampleRate; -1 reads them; the reply
// gives the settings before the command).
//
// Server log: given a recorded log (server_log.h), its lines join the log ring in file order,
// at a steady rate or when the test feeds them. A mongod also profiles the operations they
// record: rows in the server's shape, stamped with the current time, written to
// <db>.system.profile (1 MB kept per database) when the database's level is 2, or 1 and the
// operation took at least slowms; and top (admin only) adds each operation to its namespace's
// counters (total, readLock or writeLock, and its kind), on top of the role's recorded top reply
// when it has one. A router keeps the log ring only.
//
// Users: a test may add users, who then authenticate with SCRAM-SHA-256 (the hello reply offers
// it to a handshake that asks for such a user's mechanisms); without a user, or for any other
// mechanism, saslStart fails with 18 AuthenticationFailed. connectionStatus reports the user the
// connection authenticated as and that user's roles. createUser adds a user (its "pwd" and
// "roles", each a role name meaning a role of the command's database or a {"role", "db"}
// document); it fails with 31 RoleNotFound for a role that is not a built-in role of its
// database (the database roles exist on every database, the cluster-wide and any-database roles
// on admin only), with 51003 for a user that exists and, once the server has users, with 13
// Unauthorized on a connection that did not authenticate.
//
// TLS: given a certificate and key, the server speaks TLS on every connection; given a client
// CA as well, it requires a client certificate signed by that CA.
//
// Every command received is recorded (connection, opcode, database, the body as received, the
// application name of the connection's handshake, the user it authenticated as and the common
// name of its client certificate).
//
// Thread-safety: all methods may be called from any task while the server runs. Replies are
// built under the server's lock; delays sleep outside it. The server links no agent code.
#ifndef TQ_SUPPORT_MONGO_REPLAY_SERVER_H_
#define TQ_SUPPORT_MONGO_REPLAY_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/clock.h"
#include "kit/error.h"
#include "kit/task.h"
#include "support/mongo/doc.h"
#include "support/mongo/server_log.h"

namespace tq::mongoreplay {

class ScramConversation;

enum class Role { kStandalone, kReplicaSetMember, kConfigServer, kMongos };

// "standalone", "replset", "config", "mongos".
std::string_view RoleName(Role role);
std::optional<Role> ParseRole(std::string_view name);

// The recorded serverStatus replies available, by server version: "3.4.8", "3.6.20", "4.0.4",
// "4.2.8".
std::vector<std::string> RecordedServerVersions();
kit::Result<Doc> LoadServerStatus(const std::string& fixtures_dir, const std::string& version);

// The state numbers of replica-set member states ("PRIMARY" 1, "SECONDARY" 2, "RECOVERING" 3,
// "STARTUP2" 5, ...); -1 for an unknown name.
int MemberStateCode(std::string_view state);

struct Request {
  uint64_t seq = 0;     // from 1, in arrival order
  int connection = 0;   // from 1, in accept order
  int32_t op_code = 0;  // 2004 OP_QUERY or 2013 OP_MSG
  std::string command;  // first key of the body
  std::string db;
  std::string app_name;        // client.application.name of the connection's handshake
  std::string user;            // "user@db" the connection authenticated as; "" before or without
  std::string client_cert_cn;  // common name of the client certificate (TLS); "" without
  Doc body;

  bool IsHello() const;  // hello, isMaster, ismaster
};

// Which requests a rule applies to.
struct Match {
  Match(const char* cmd) : command(cmd) {}             // NOLINT: implicit on purpose
  Match(std::string cmd) : command(std::move(cmd)) {}  // NOLINT: implicit on purpose
  Match(std::string cmd, std::optional<std::string> a, std::optional<std::string> d = std::nullopt)
      : command(std::move(cmd)), arg(std::move(a)), db(std::move(d)) {}

  std::string command;             // compared in any letter case
  std::optional<std::string> arg;  // text value of the command's first element
  std::optional<std::string> db;

  bool Matches(const Request& r) const;
};

// What a rule answers with.
using Handler = std::function<Doc(const Request&)>;

// A handler for rule "explain" (queryPlanner verbosity): a mongod's reply to
// {explain: {find: C, filter: F, ...}} on database D, in the server's shape: queryPlanner with
// plannerVersion 1, namespace "D.C", indexFilterSet false, parsedQuery (each field of F as an
// operator document, {f: {$eq: v}} for a plain value, several under $and), a collection scan as
// winningPlan (its filter the parsed query) and no rejected plans; then ok 1. An explain of
// anything else fails with 2 BadValue.
Doc FindExplainReply(const Request& req);

class Server {
 public:
  struct Options {
    Role role = Role::kStandalone;
    // Directory of the recorded replies (tests/fixtures/mongo); empty: only the built-in
    // replies (hello, ping, ...) and the rules a test adds.
    std::string fixtures_dir;
    // Which recorded serverStatus the role answers with (see RecordedServerVersions).
    std::string server_version = "4.2.8";
    // Advertised in hello; the driver needs 6 or more. 0: the role's default (a recorded
    // hello keeps its own, otherwise 8).
    int max_wire_version = 0;
    std::string member_state = "PRIMARY";  // replica-set member and config server
    std::string bind_host = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
    // TLS (PEM texts): certificate and key of the server; empty: plain TCP. With a client CA,
    // connections must present a client certificate signed by it.
    std::string tls_cert_pem;
    std::string tls_key_pem;
    std::string tls_client_ca_pem;
    // A recorded server log replayed as the server's query load (server_log.h): a plain or
    // gzip file of either log form; empty: none. Read once, at the first Start.
    std::string server_log;
    // Lines per second that join the log while the server runs; 0: only FeedServerLog adds
    // them.
    double server_log_rate = 0;
    // The profiling level of every database until a profile command sets its own, and the
    // threshold of level 1 in milliseconds.
    int profile_level = 0;
    int profile_slowms = 100;
  };

  explicit Server(Options options);
  ~Server();  // stops the server
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the role's recorded replies (when a fixture directory is given), binds and starts
  // accepting connections. Rules added before Start are kept (and win over the role's own);
  // SetHello takes effect only after Start.
  kit::Status Start();
  // Closes the listening socket and every connection and waits for the server's tasks. Start
  // may be called again and listens on the same port (a server restart).
  void Stop();
  uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:port"

  // ---- rules (see the header comment); `times` < 0 means unlimited
  void SetReply(const Match& m, Doc reply, int times = -1);
  void SetSequence(const Match& m, std::vector<Doc> replies);
  // The n-th use (from 0) answers Advance(base, step, n).
  void SetAdvancing(const Match& m, Doc base, Doc step);
  void SetHandler(const Match& m, Handler handler, int times = -1);
  // Answers {ok: 0, errmsg, code, codeName}; the code name defaults to the server's name of
  // the code. REQUIRES: code != 0 (the driver aborts on a zero code).
  void InjectError(const Match& m, int32_t code, std::string errmsg, int times = -1,
                   std::string code_name = "");
  // Closes the connection instead of answering.
  void CloseConnection(const Match& m, int times = 1);
  // Holds the reply back; the connection stays open.
  void SetDelay(const Match& m, kit::Duration delay, int times = -1);
  // Drops every rule added since Start (role defaults stay).
  void ClearRules();

  // ---- users
  // Adds (or replaces) a user of database `db` with a password and role names (roles on `db`).
  void AddUser(const std::string& user, const std::string& password,
               const std::string& db = "admin", std::vector<std::string> roles = {});
  // Whether the user exists (added by the test or by createUser).
  bool HasUser(const std::string& user, const std::string& db = "admin") const;

  // ---- server state
  // Replaces the hello reply (topologyVersion is removed).
  void SetHello(Doc hello);
  // Replica-set member and config server: the member's state in hello and in the default
  // replSetGetStatus reply.
  void SetMemberState(const std::string& state);
  // Documents of a collection, for find and the listings.
  void SetCollection(const std::string& db, const std::string& coll, std::vector<Doc> docs);
  void SetIndexes(const std::string& db, const std::string& coll, std::vector<Doc> indexes);
  // Closes every open connection (the driver sees a network error on its next use).
  void DropConnections();

  // ---- server log
  // Adds the next `n` lines of the server log now, in file order; returns how many were left
  // to add (fewer than `n` at the log's end).
  size_t FeedServerLog(size_t n);
  // Lines of the server log not yet added.
  size_t ServerLogRemaining() const;

  // ---- what was received
  std::vector<Request> Requests() const;
  std::vector<Request> RequestsFor(std::string_view command) const;
  size_t Count(std::string_view command) const;
  // Waits (real time) until `command` has arrived at least `n` times.
  bool WaitForCount(std::string_view command, size_t n, kit::Duration timeout);
  void ClearRequests();
  // The most non-hello commands ever in progress at once, and the number of connections that
  // carried non-hello commands.
  int MaxConcurrent() const;
  int CommandConnections() const;
  int ConnectionsAccepted() const;
  // Called (on the connection's task, outside the lock) for every request as it arrives.
  void SetListener(std::function<void(const Request&)> listener);

 private:
  struct Rule;
  struct Collection {
    std::vector<Doc> docs;
    std::vector<Doc> indexes;
  };
  struct Outcome {
    enum Kind { kReply, kClose } kind = kReply;
    Doc reply;
  };
  struct RoleRef {
    std::string role, db;
  };
  struct User {
    std::string password;
    std::vector<RoleRef> roles;
  };
  // Authentication state of one connection.
  struct Session {
    std::shared_ptr<ScramConversation> scram;  // the conversation in progress
    std::string scram_db;
    std::string user, db;  // authenticated as; empty before
  };

  void AddRule(std::unique_ptr<Rule> rule);
  kit::Status InstallRoleDefaults();
  void ApplyMemberStateLocked();
  void SetCollectionLocked(const std::string& db, const std::string& coll, std::vector<Doc> docs);
  void AcceptLoop();
  void Serve(int fd, int conn_id);
  Outcome Answer(const Request& r);
  Doc BuiltIn(const Request& r);
  Doc Hello(const Request& r);
  Doc Find(const Request& r);
  Doc ListCollections(const Request& r);
  Doc ListDatabases(const Request& r);
  Doc ListIndexes(const Request& r);
  std::optional<Doc> CollStats(const Request& r);  // none for an unknown collection
  Doc SaslStart(const Request& r);
  Doc SaslContinue(const Request& r);
  Doc ConnectionStatus(const Request& r);
  Doc CreateUser(const Request& r);
  bool SleepFor(kit::Duration d);  // false when the server stops meanwhile
  // Server log: see server_log.cc.
  struct TopCount {
    int64_t time = 0, count = 0;
  };
  kit::Status LoadServerLogLocked();
  void FeedLoop();
  void AddLogLineLocked(std::string line, const std::optional<LoggedOperation>& op);
  Doc GetLog(const Request& r);
  Doc Profile(const Request& r);
  Doc Top(const Request& r);

  Options opts_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // request arrivals, stop
  bool stopping_ = false;
  std::vector<std::unique_ptr<Rule>> rules_;  // newest last
  size_t default_rules_ = 0;                  // the first n rules are the role's defaults
  Doc hello_;
  Doc repl_status_;  // replSetGetStatus of a member; empty for other roles
  std::string member_state_;
  std::map<std::pair<std::string, std::string>, Collection> collections_;
  std::vector<Request> requests_;
  uint64_t next_seq_ = 1;
  std::map<int, int> open_fds_;  // fd -> connection id
  std::map<int, std::string> app_names_;
  std::map<int, bool> command_conns_;
  int connections_ = 0;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  std::atomic<int32_t> next_request_id_{1};
  std::function<void(const Request&)> listener_;
  std::map<std::pair<std::string, std::string>, User> users_;  // (db, user)
  std::map<int, Session> sessions_;                            // by connection id
  std::map<int, std::string> client_cns_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX when TLS is on

  kit::Task acceptor_;
  std::vector<kit::Task> workers_;

  // Server log: its lines, the next one to add, the getLog ring, the profiler's settings and
  // the top counters by namespace and operation kind.
  bool log_loaded_ = false;
  std::vector<std::string> log_lines_;
  size_t log_next_ = 0;
  std::deque<std::string> ring_;
  size_t ring_bytes_ = 0;
  int64_t log_written_ = 0;
  std::map<std::string, int> profile_levels_;
  std::map<std::string, size_t> profile_bytes_;
  double profile_sample_rate_ = 1.0;
  std::map<std::string, std::map<std::string, TopCount>> top_;
  Doc top_base_;
  std::mutex feed_mu_;  // one feed at a time, so lines keep their order
  kit::Task feeder_;
};

}  // namespace tq::mongoreplay

#endif  // TQ_SUPPORT_MONGO_REPLAY_SERVER_H_
