/*
 * Plays a MongoDB server over TCP or TLS for tests, recording the requests it reads and answering
 * them from scripted rules or from a small in-memory emulation. Start puts the role's default
 * rules beneath those a test added, then launches an accept task that gives every connection its
 * own Serve task. Serve records the request, applies a delay rule and calls Answer, which scans
 * the rules newest first and falls back to BuiltIn. Rules, collections, users, sessions and
 * records are shared under `mu_`, which BuiltIn and its helpers expect to be held already. Stop
 * shuts the sockets down before joining, so that blocked reads return.
 */
#include "support/mongo/replay_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "support/mongo/scram.h"
#include "support/mongo/wire.h"

namespace tq::mongoreplay {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// One connection's byte stream: the socket itself, or TLS over it.
struct Stream {
  int fd;
  SSL* ssl;  // null: plain TCP
};

// Loops until exactly n bytes have arrived, since a stream may deliver a message in pieces. False
// means the peer closed or the read failed, and the bytes read so far are then of no use to the
// caller.
bool ReadFull(const Stream& s, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r;
    if (s.ssl != nullptr) {
      // SSL_read takes an int length, so a larger request is clamped and the loop fetches the
      // rest.
      int got = SSL_read(s.ssl, p, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
      r = got > 0 ? got : -1;
      // OpenSSL keeps its error queue per thread. Entries left behind could be mistaken for the
      // result of a later SSL call on this thread.
      if (got <= 0) ERR_clear_error();
    } else {
      r = ::recv(s.fd, p, n, 0);
      if (r < 0 && errno == EINTR) continue;
    }
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(const Stream& s, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r;
    if (s.ssl != nullptr) {
      int put = SSL_write(s.ssl, p, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
      r = put > 0 ? put : -1;
      if (put <= 0) ERR_clear_error();
    } else {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
      // SSL_write has no such flag, which is why Start ignores the signal when TLS is on.
      r = ::send(s.fd, p, n, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
    }
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The server's TLS context from PEM texts; null with the reason in `error`.
SSL_CTX* MakeTlsContext(const Server::Options& o, std::string* error) {
  // Returns a certificate the caller must free, or null when the text does not parse. The memory
  // BIO reads the string in place without copying it, so it is freed before the string can go
  // away.
  auto read_cert = [](const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return x;
  };
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  X509* cert = read_cert(o.tls_cert_pem);
  BIO* kb = BIO_new_mem_buf(o.tls_key_pem.data(), static_cast<int>(o.tls_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // The certificate is loaded before the key because SSL_CTX_use_PrivateKey then also checks that
  // the two belong together. The chain stops at the first failure, so no null pointer reaches
  // OpenSSL's use functions.
  bool ok = ctx != nullptr && cert != nullptr && key != nullptr &&
            SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds its own references by now, so the local ones are released on success and
  // failure alike. Both free functions accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (ok && !o.tls_client_ca_pem.empty()) {
    X509* ca = read_cert(o.tls_client_ca_pem);
    ok = ca != nullptr && X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca) == 1;
    X509_free(ca);
    // SSL_VERIFY_PEER alone would still let in a client that presents no certificate. The second
    // flag makes the handshake fail in that case.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  if (!ok) {
    *error = "replay server: bad TLS certificate, key or client CA";
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// The bytes of a binary element, or none.
std::optional<std::string> BinaryAt(const Doc& d, std::string_view key) {
  bson_iter_t it;
  // An absent key and a value of another type both give none, whereas an empty binary gives an
  // empty string. SaslContinue relies on that difference.
  if (!d.Find(key, &it) || !BSON_ITER_HOLDS_BINARY(&it)) return std::nullopt;
  bson_subtype_t subtype;
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_binary(&it, &subtype, &len, &data);
  // The data pointer points into the document's own buffer, so the bytes are copied out.
  return std::string(reinterpret_cast<const char*>(data), len);
}

// {conversationId: 1, done, payload: <binary>, ok: 1}
Doc SaslReply(bool done, const std::string& payload) {
  Doc d;
  bson_t* b = d.mutable_get();
  // The id can be constant because a session holds at most one SCRAM conversation at a time.
  BSON_APPEND_INT32(b, "conversationId", 1);
  BSON_APPEND_BOOL(b, "done", done);
  bson_append_binary(b, "payload", -1, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const uint8_t*>(payload.data()),
                     static_cast<uint32_t>(payload.size()));
  BSON_APPEND_DOUBLE(b, "ok", 1.0);
  return d;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             kit::RealClock().Now().time_since_epoch())
      .count();
}

// Codes outside the table get a generated name, so 51003 becomes "Location51003". A caller that
// needs another name passes it to ErrorReply, as CreateUser does for code 31.
std::string CodeName(int32_t code) {
  switch (code) {
    case 2:
      return "BadValue";
    case 11:
      return "UserNotFound";
    case 13:
      return "Unauthorized";
    case 18:
      return "AuthenticationFailed";
    case 26:
      return "NamespaceNotFound";
    case 50:
      return "MaxTimeMSExpired";
    case 59:
      return "CommandNotFound";
    case 76:
      return "NoReplicationEnabled";
    case 94:
      return "NotYetInitialized";
    default:
      return "Location" + std::to_string(code);
  }
}

// Whether a built-in role of that name exists on database `db`: the database roles on every
// database, the cluster-wide and any-database roles on admin only. The server knows no other
// role (it has no createRole).
bool BuiltinRoleExists(const std::string& role, const std::string& db) {
  static const std::set<std::string> kEveryDatabase = {"read", "readWrite", "dbAdmin", "dbOwner",
                                                       "userAdmin"};
  static const std::set<std::string> kAdminOnly = {"readAnyDatabase",
                                                   "readWriteAnyDatabase",
                                                   "userAdminAnyDatabase",
                                                   "dbAdminAnyDatabase",
                                                   "clusterAdmin",
                                                   "clusterManager",
                                                   "clusterMonitor",
                                                   "hostManager",
                                                   "backup",
                                                   "restore",
                                                   "root",
                                                   "__system"};
  // For example, "read" exists on both "shop" and "admin", while "root" is found on "admin" and
  // not on "shop".
  return kEveryDatabase.count(role) > 0 || (db == "admin" && kAdminOnly.count(role) > 0);
}

// Builds a command failure with `ok` 0. An empty `code_name` means the name is looked up from the
// code.
Doc ErrorReply(int32_t code, const std::string& errmsg, const std::string& code_name) {
  Doc d;
  bson_t* b = d.mutable_get();
  BSON_APPEND_DOUBLE(b, "ok", 0.0);
  BSON_APPEND_UTF8(b, "errmsg", errmsg.c_str());
  BSON_APPEND_INT32(b, "code", code);
  BSON_APPEND_UTF8(b, "codeName", code_name.empty() ? CodeName(code).c_str() : code_name.c_str());
  return d;
}

Doc OkReply() {
  Doc d;
  BSON_APPEND_DOUBLE(d.mutable_get(), "ok", 1.0);
  return d;
}

// {cursor: {firstBatch|nextBatch: docs, id: 0, ns}, ok: 1}
Doc CursorReply(const std::string& ns, const std::vector<Doc>& docs, const char* batch) {
  Doc d;
  bson_t cursor, arr;
  BSON_APPEND_DOCUMENT_BEGIN(d.mutable_get(), "cursor", &cursor);
  BSON_APPEND_ARRAY_BEGIN(&cursor, batch, &arr);
  // A BSON array is a document whose keys are the decimal indexes "0", "1" and so on, so the keys
  // are written by hand.
  for (size_t i = 0; i < docs.size(); ++i) {
    std::string k = std::to_string(i);
    bson_append_document(&arr, k.c_str(), static_cast<int>(k.size()), docs[i].get());
  }
  // Nested documents must be closed innermost first, and a parent takes no further fields while
  // its child is open.
  bson_append_array_end(&cursor, &arr);
  // A cursor id of 0 tells the driver that the cursor is exhausted, so all results have to be in
  // this one batch.
  BSON_APPEND_INT64(&cursor, "id", 0);
  BSON_APPEND_UTF8(&cursor, "ns", ns.c_str());
  bson_append_document_end(d.mutable_get(), &cursor);
  BSON_APPEND_DOUBLE(d.mutable_get(), "ok", 1.0);
  return d;
}

// The recorded reply at `rel` (relative to the fixture directory), optionally a section of it.
kit::Result<Doc> LoadRecorded(const std::string& dir, const std::string& rel,
                              const std::string& section = "") {
  auto d = Doc::LoadFile(dir + "/" + rel);
  if (!d.ok() || section.empty()) return d;
  // An empty section counts as absent, so a wrong section name surfaces as an error when the
  // fixtures load and not as an empty reply later.
  Doc sub = d->Sub(section);
  if (sub.empty()) return kit::Error(rel + " has no section " + section);
  return sub;
}

// The recorded operations in progress at `rel` (an array of them, as the $currentOp stage
// yields them) as the reply of the currentOp command.
kit::Result<Doc> LoadCurrentOp(const std::string& dir, const std::string& rel) {
  std::ifstream in(dir + "/" + rel, std::ios::binary);
  if (!in) return kit::Error("cannot read " + dir + "/" + rel);
  std::stringstream ops;
  ops << in.rdbuf();
  // The file's text is spliced in as a value: `[{...}]` becomes `{"inprog": [{...}], "ok": 1.0}`.
  // Parsing the combined text also catches a malformed file, and the error is wrapped with its
  // relative path.
  auto d = Doc::FromJson(R"({"inprog": )" + ops.str() + R"(, "ok": 1.0})");
  if (!d.ok()) return d.error().Wrap(rel);
  return d;
}

// FTDC sections of a reply lack the reply's own "ok"; a server always sends it.
Doc WithOk(const Doc& d) {
  bson_iter_t it;
  // A recorded `ok` is kept whatever its value.
  if (d.Find("ok", &it)) return d;
  return Edit(d, Doc::Json(R"({"ok": 1.0})"));
}

// The fields every hello reply of a 4.2-era server carries.
Doc BaseHello() {
  // Hello replaces `localTime` and `connectionId` for every request, and ApplyMemberStateLocked
  // rewrites `ismaster` for replica-set members and config servers.
  return Doc::Json(R"({
    "ismaster": true,
    "maxBsonObjectSize": 16777216,
    "maxMessageSizeBytes": 48000000,
    "maxWriteBatchSize": 100000,
    "localTime": {"$date": {"$numberLong": "0"}},
    "logicalSessionTimeoutMinutes": 30,
    "connectionId": 0,
    "minWireVersion": 0,
    "maxWireVersion": 8,
    "readOnly": false,
    "ok": 1.0
  })");
}

Doc IntDoc(const char* key, int32_t v) {
  Doc d;
  BSON_APPEND_INT32(d.mutable_get(), key, v);
  return d;
}

}  // namespace

std::string_view RoleName(Role role) {
  switch (role) {
    case Role::kStandalone:
      return "standalone";
    case Role::kReplicaSetMember:
      return "replset";
    case Role::kConfigServer:
      return "config";
    case Role::kMongos:
      return "mongos";
  }
  // Reached only for a value outside the enumerators, since the switch returns for all four.
  return "standalone";
}

// Inverts RoleName by trying the roles in turn, so the names live in one place. A new role has to
// be added to this list too, or its name will not parse. The comparison is case-sensitive.
std::optional<Role> ParseRole(std::string_view name) {
  for (Role r : {Role::kStandalone, Role::kReplicaSetMember, Role::kConfigServer, Role::kMongos}) {
    if (RoleName(r) == name) return r;
  }
  return std::nullopt;
}

// Each version listed here has a branch in LoadServerStatus, and the two must be kept in step.
std::vector<std::string> RecordedServerVersions() { return {"3.4.8", "3.6.20", "4.0.4", "4.2.8"}; }

kit::Result<Doc> LoadServerStatus(const std::string& dir, const std::string& version) {
  if (version == "3.4.8") {
    return LoadRecorded(dir, "serverStatus/ftdc/mongod-3.4.8-standalone.serverStatus.json");
  }
  if (version == "4.0.4") {
    return LoadRecorded(dir, "serverStatus/ftdc/mongod-4.0.4-standalone-windows.serverStatus.json");
  }
  if (version == "3.6.20" || version == "4.2.8") {
    // Here serverStatus is one section of a larger diagnostic recording, so "4.2.8" reads
    // `getDiagnosticData_4.2.8.json` and takes that section out.
    return LoadRecorded(dir, "serverStatus/mongodb_exporter/getDiagnosticData_" + version + ".json",
                        "serverStatus");
  }
  return kit::Error("no recorded serverStatus of version " + version);
}

// Maps a state name to its numeric replica-set code. The numbers are not contiguous, as 4 has no
// entry. Names are case-sensitive, and an unknown one gives -1.
int MemberStateCode(std::string_view state) {
  static const std::pair<std::string_view, int> kStates[] = {
      {"STARTUP", 0}, {"PRIMARY", 1}, {"SECONDARY", 2}, {"RECOVERING", 3}, {"STARTUP2", 5},
      {"UNKNOWN", 6}, {"ARBITER", 7}, {"DOWN", 8},      {"ROLLBACK", 9},   {"REMOVED", 10}};
  for (const auto& [name, code] : kStates) {
    if (name == state) return code;
  }
  return -1;
}

// Both spellings count, in any letter case. Serve uses this to keep handshakes and monitoring out
// of the concurrency and connection counts.
bool Request::IsHello() const {
  std::string c = Lower(command);
  return c == "hello" || c == "ismaster";
}

// An unset `db` or `arg` places no restriction on the request, and the command name is compared
// without regard to case.
bool Match::Matches(const Request& r) const {
  if (Lower(command) != Lower(r.command)) return false;
  if (db && *db != r.db) return false;
  if (arg) {
    // `arg` is compared with the body's first element, which holds the command's own value. With
    // `{"find": "orders"}` it must be "orders"; with `{"serverStatus": 1}` the value is no string,
    // so a match that has an `arg` fails.
    bson_iter_t it;
    if (!bson_iter_init(&it, r.body.get()) || !bson_iter_next(&it) || !BSON_ITER_HOLDS_UTF8(&it)) {
      return false;
    }
    uint32_t len = 0;
    const char* s = bson_iter_utf8(&it, &len);
    if (std::string_view(s, len) != *arg) return false;
  }
  return true;
}

// One scripted behaviour. `kind` decides which of the later fields are used: `replies` and `next`
// for a sequence, `base`, `step` and `uses` for an advancing reply, and `handler` or `delay` for
// theirs. An injected error keeps its single reply in `replies`.
struct Server::Rule {
  enum Kind { kReplies, kAdvancing, kHandler, kError, kClose, kDelay };
  Rule(Match m, Kind k, int t) : match(std::move(m)), kind(k), remaining(t) {}

  Match match;
  Kind kind;
  // A spent rule, at 0, stays in the list but is skipped, so an older matching rule takes over
  // again.
  int remaining;  // < 0: unlimited
  std::vector<Doc> replies;
  size_t next = 0;
  Doc base, step;
  // How many requests this rule has answered. Advance receives the count from before the current
  // request, so the first one passes 0.
  int64_t uses = 0;
  Handler handler;
  kit::Duration delay{};
};

// The member state is read from `opts_` because `options` has already been moved from. This needs
// `opts_` to be initialised first.
Server::Server(Options options) : opts_(std::move(options)), member_state_(opts_.member_state) {}

// Stop joins the tasks before the TLS context is freed, since connection tasks create their
// sessions from it.
Server::~Server() {
  Stop();
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string Server::address() const { return opts_.bind_host + ":" + std::to_string(port_); }

// Fills `hello_`, `repl_status_`, some collections and the default rules for the configured role.
// Start calls it with `mu_` held and `rules_` empty. A recording that cannot be loaded ends the
// setup with an error, and Start then opens no socket.
kit::Status Server::InstallRoleDefaults() {
  Role role = opts_.role;
  const std::string& dir = opts_.fixtures_dir;
  hello_ = BaseHello();
  // Without a fixture directory just the hello reply takes the role's shape. No default rules are
  // made, so other commands reach BuiltIn unless a test scripts them.
  if (dir.empty()) {
    if (role == Role::kMongos) hello_ = Edit(hello_, Doc::Json(R"({"msg": "isdbgrid"})"));
    if (role == Role::kReplicaSetMember || role == Role::kConfigServer) {
      hello_ = Edit(hello_, Doc::Json(R"({"setName": "rs0", "hosts": []})"));
    }
    if (role == Role::kConfigServer) hello_ = Edit(hello_, IntDoc("configsvr", 2));
    if (opts_.max_wire_version > 0) {
      hello_ = Edit(hello_, IntDoc("maxWireVersion", opts_.max_wire_version));
    }
    return kit::Ok();
  }

  // Adds an unlimited rule with one fixed reply. It goes to the end of the list like any other
  // rule, so of two defaults for the same command the later one answers.
  auto add_fixed = [&](const std::string& cmd, Doc reply) {
    auto r = std::make_unique<Rule>(Match(cmd), Rule::kReplies, -1);
    r->replies.push_back(WithOk(reply));
    rules_.push_back(std::move(r));
  };

  // serverStatus: recorded, moving on by one second (and its uptime counters) per reply.
  auto status = LoadServerStatus(dir, opts_.server_version);
  if (!status.ok()) return status.error();
  Doc ss = *status;
  if (role == Role::kMongos) {
    // A router has no storage engine, no locks and no replication section of its own.
    ss = Edit(ss, Doc::Json(R"({"process": "mongos"})"),
              {"locks", "wiredTiger", "globalLock", "repl", "storageEngine", "opcountersRepl"});
  } else if (role == Role::kStandalone) {
    // Some recordings come from replica-set members; a standalone reports no replica set.
    ss = Edit(ss, Doc(), {"repl"});
  }
  {
    auto r = std::make_unique<Rule>(Match("serverStatus"), Rule::kAdvancing, -1);
    r->base = WithOk(ss);
    // One step is one second in each field's own unit: 1 for `uptime` and `uptimeEstimate`, 1000
    // for `uptimeMillis` and for the millisecond date `localTime`.
    r->step =
        Doc::Json(R"({"uptime": 1, "uptimeMillis": 1000, "uptimeEstimate": 1, "localTime": 1000})");
    rules_.push_back(std::move(r));
  }

  // buildInfo, getCmdLineOpts, hostInfo of the recorded server nearest in version.
  std::string ftdc = opts_.server_version.rfind("3.", 0) == 0
                         ? "misc/ftdc/mongod-3.4.8-standalone."
                         : "misc/ftdc/mongod-4.0.4-standalone-windows.";
  for (const char* cmd : {"buildInfo", "getCmdLineOpts", "hostInfo"}) {
    auto d = LoadRecorded(dir, ftdc + cmd + ".json");
    if (!d.ok()) return d.error();
    add_fixed(cmd, *d);
  }
  // The pool statistics come from the 4.2.8 recording whatever server version was asked for.
  auto pool = LoadRecorded(dir, "serverStatus/mongodb_exporter/getDiagnosticData_4.2.8.json",
                           "connPoolStats");
  if (!pool.ok()) return pool.error();
  add_fixed("connPoolStats", *pool);
  auto ops = LoadCurrentOp(dir, "currentOp/currentOp_7.0_datadog.json");
  if (!ops.ok()) return ops.error();
  add_fixed("currentOp", *ops);
  // top: the recorded per-collection counters; a router has no top of its own.
  if (role != Role::kMongos) {
    auto top = LoadRecorded(dir, "misc/top/top_mongodb_exporter.json");
    if (!top.ok()) return top.error();
    add_fixed("top", *top);
  }

  // The documents the cluster-role readers find on config servers and routers.
  Doc cluster_version = Doc::Json(R"({"_id": 1, "minCompatibleVersion": 5, "currentVersion": 6,
      "clusterId": {"$oid": "5f63a7d0c4a1e2b3d4f5a6b7"}})");
  Doc balancer = Doc::Json(R"({"_id": "balancer", "stopped": false, "mode": "full"})");

  switch (role) {
    case Role::kStandalone:
      add_fixed("shardingState", Doc::Json(R"({"enabled": false, "ok": 1.0})"));
      break;
    case Role::kReplicaSetMember:
    case Role::kConfigServer: {
      auto rs = LoadRecorded(dir, "replset/replSetGetStatus_primary-with-arbiter_datadog.json");
      if (!rs.ok()) return rs.error();
      auto cfg = LoadRecorded(dir, "replset/replSetGetConfig_shard-with-arbiter_datadog.json");
      if (!cfg.ok()) return cfg.error();
      // The status is kept as a field and not as a fixed rule, because BuiltIn stamps it with the
      // current time and SetMemberState can change it while the server runs.
      repl_status_ = *rs;
      Doc config = *cfg;
      if (role == Role::kConfigServer) {
        repl_status_ = Edit(repl_status_, Doc::Json(R"({"configsvr": true})"));
        config = Edit(config, Doc::Json(R"({"config.configsvr": true})"));
        // The Locked variant is needed here: Start already holds `mu_`, and SetCollection would
        // try to lock it a second time.
        SetCollectionLocked("config", "version", {cluster_version});
        SetCollectionLocked("config", "settings", {balancer});
        add_fixed("_configsvrBalancerStatus",
                  Doc::Json(R"({"mode": "full", "inBalancerRound": false,
                      "numBalancerRounds": {"$numberLong": "0"}, "ok": 1.0})"));
      } else {
        add_fixed("shardingState", Doc::Json(R"({"enabled": false, "ok": 1.0})"));
      }
      add_fixed("replSetGetConfig", config);
      // hello of the member, from the recorded replica-set status and configuration.
      Doc hosts, arbiters;
      // Hosts and arbiters are separate arrays, so each needs its own running index. Members in
      // the order data, arbiter, data give hosts "0" and "1" and arbiters "0".
      int h = 0, a = 0;
      std::string me, primary;
      bson_iter_t it, m;
      if (repl_status_.Find("members", &it) && bson_iter_recurse(&it, &m)) {
        while (bson_iter_next(&m)) {
          uint32_t len = 0;
          const uint8_t* data = nullptr;
          bson_iter_document(&m, &len, &data);
          bson_t mv;
          // `mv` is a view into the status document's memory, and the copy gives `member` a buffer
          // of its own.
          bson_init_static(&mv, data, len);
          Doc member = Doc::Copy(&mv);
          std::string name = member.String("name");
          bool arbiter = member.String("stateStr") == "ARBITER";
          std::string k = std::to_string(arbiter ? a++ : h++);
          bson_append_utf8(arbiter ? arbiters.mutable_get() : hosts.mutable_get(), k.c_str(), -1,
                           name.c_str(), -1);
          bson_iter_t self;
          if (member.Find("self", &self) && bson_iter_as_bool(&self)) me = name;
          if (member.Int("state") == 1) primary = name;
        }
      }
      Doc set;
      bson_t* s = set.mutable_get();
      BSON_APPEND_ARRAY(s, "hosts", hosts.get());
      // The field is left out altogether when the recorded set has no arbiter.
      if (a > 0) BSON_APPEND_ARRAY(s, "arbiters", arbiters.get());
      BSON_APPEND_UTF8(s, "setName", repl_status_.String("set").c_str());
      BSON_APPEND_INT32(s, "setVersion", static_cast<int32_t>(config.Int("config.version")));
      BSON_APPEND_BOOL(s, "secondary", false);
      BSON_APPEND_UTF8(s, "primary", primary.c_str());
      BSON_APPEND_UTF8(s, "me", me.c_str());
      if (role == Role::kConfigServer) BSON_APPEND_INT32(s, "configsvr", 2);
      hello_ = Edit(hello_, set);
      // Comes after `hello_` and `repl_status_` are filled, because it rewrites the role flags and
      // the state in both. The `secondary` value set above is replaced here.
      ApplyMemberStateLocked();
      break;
    }
    case Role::kMongos: {
      auto hello = LoadRecorded(dir, "hello/isMaster-mongos_datadog.json");
      if (!hello.ok()) return hello.error();
      // A driver that sees `topologyVersion` may switch to hello requests that the server is meant
      // to hold open until something changes. Hello answers at once, so the field is removed.
      hello_ = Edit(*hello, Doc(), {"topologyVersion"});
      SetCollectionLocked("config", "version", {cluster_version});
      break;
    }
  }
  if (opts_.max_wire_version > 0) {
    // Applied last so that the option also wins over the wire version in a recorded router hello.
    hello_ = Edit(hello_, IntDoc("maxWireVersion", opts_.max_wire_version));
  }
  return kit::Ok();
}

// Brings the hello flags and the recorded status in line with `member_state_`. The caller holds
// `mu_`. Standalone servers and routers have no member state, so nothing happens for them.
void Server::ApplyMemberStateLocked() {
  if (opts_.role != Role::kReplicaSetMember && opts_.role != Role::kConfigServer) return;
  int code = MemberStateCode(member_state_);
  Doc flags;
  // The two flags are derived separately, so a state such as "RECOVERING" leaves both false.
  BSON_APPEND_BOOL(flags.mutable_get(), "ismaster", member_state_ == "PRIMARY");
  BSON_APPEND_BOOL(flags.mutable_get(), "secondary", member_state_ == "SECONDARY");
  hello_ = Edit(hello_, flags);
  // Without fixtures there is no recorded status, and the hello flags are all there is to update.
  if (repl_status_.empty()) return;
  Doc set;
  BSON_APPEND_INT32(set.mutable_get(), "myState", code);
  bson_iter_t it, m;
  if (repl_status_.Find("members", &it) && bson_iter_recurse(&it, &m)) {
    while (bson_iter_next(&m)) {
      bson_iter_t self;
      if (bson_iter_recurse(&m, &self) && bson_iter_find(&self, "self") &&
          bson_iter_as_bool(&self)) {
        // Edit addresses nested fields by dotted path, and the key of an array element is its
        // index. For the third member this gives "members.2.state" and "members.2.stateStr".
        std::string prefix = std::string("members.") + bson_iter_key(&m) + ".";
        BSON_APPEND_INT32(set.mutable_get(), (prefix + "state").c_str(), code);
        BSON_APPEND_UTF8(set.mutable_get(), (prefix + "stateStr").c_str(), member_state_.c_str());
      }
    }
  }
  repl_status_ = Edit(repl_status_, set);
}

// Installs the defaults, opens the socket and starts the tasks. Calling it on a running server is
// an error, but it may be called again after Stop, when it rebuilds the role defaults and keeps
// the test's own rules.
kit::Status Server::Start() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (listen_fd_ >= 0) return kit::Error("replay server already started");
    // The role's defaults go first, so the rules a test added before Start win over them.
    std::vector<std::unique_ptr<Rule>> added(
        std::make_move_iterator(rules_.begin() + static_cast<std::ptrdiff_t>(default_rules_)),
        std::make_move_iterator(rules_.end()));
    rules_.clear();
    if (auto st = InstallRoleDefaults(); !st.ok()) return st;
    if (auto st = LoadServerLogLocked(); !st.ok()) return st;
    if (log_loaded_ && opts_.role != Role::kMongos) {
      // top: the role's own reply (when it has one) with the log's operations added.
      Request probe;
      probe.command = "top";
      probe.db = "admin";
      top_base_ = Doc();
      // The loop runs on past a match so that the last one wins, the same rule Answer would pick.
      // At this point the list holds nothing but defaults.
      for (const auto& r : rules_) {
        if (r->kind == Rule::kReplies && r->match.Matches(probe)) top_base_ = r->replies.back();
      }
      auto top = std::make_unique<Rule>(Match("top"), Rule::kHandler, -1);
      // Answer calls handlers after releasing `mu_`, so this one does not run under the server's
      // lock.
      top->handler = [this](const Request& req) { return Top(req); };
      rules_.push_back(std::move(top));
    }
    // ClearRules cuts the list back to this length, so it is taken before the test's rules are put
    // back.
    default_rules_ = rules_.size();
    for (auto& r : added) rules_.push_back(std::move(r));
    stopping_ = false;
    // The context survives Stop, and a restart reuses it instead of parsing the PEM texts again.
    if (!opts_.tls_cert_pem.empty() && ssl_ctx_ == nullptr) {
      // OpenSSL writes with write(2): a client that went away must not end the test process.
      ::signal(SIGPIPE, SIG_IGN);
      std::string error;
      ssl_ctx_ = MakeTlsContext(opts_, &error);
      if (ssl_ctx_ == nullptr) return kit::Error(error);
    }
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kit::Error(std::string("socket: ") + std::strerror(errno));
  // SO_REUSEADDR lets a restart bind the same port while connections from the earlier run are
  // still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(opts_.port);
  // Only a dotted IPv4 address is accepted, so a name such as "localhost" fails here.
  if (::inet_pton(AF_INET, opts_.bind_host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return kit::Error("replay server: not an IPv4 address: " + opts_.bind_host);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
    // The message is taken before the close, which may overwrite errno.
    std::string err = std::strerror(errno);
    ::close(fd);
    return kit::Error("replay server: cannot listen on " + opts_.bind_host + ":" +
                      std::to_string(opts_.port) + ": " + err);
  }
  // With port 0 the kernel picks a free port, and getsockname is how the server learns which one.
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  opts_.port = port_;  // a restart after Stop listens on the same port
  // Set before the accept task starts, because AcceptLoop reads it.
  listen_fd_ = fd;
  acceptor_ = kit::Go("mongo-replay", [this] { AcceptLoop(); });
  if (log_loaded_ && opts_.server_log_rate > 0) {
    feeder_ = kit::Go("mongo-replay-log", [this] { FeedLoop(); });
  }
  return kit::Ok();
}

// Ends all tasks and connections, and does nothing when the server is not running. Recorded
// requests, rules, users and collections are kept.
void Server::Stop() {
  std::vector<kit::Task> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (listen_fd_ < 0) return;
    // Set under the lock before the sockets are shut down. A connection accepted from then on is
    // closed by AcceptLoop, and sleeping delays wake up and give in.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // These sockets are shut down but not closed. That makes blocked reads return, and each Serve
    // task then closes its own descriptor.
    for (const auto& [fd, id] : open_fds_) ::shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
  }
  // Once the accept task has ended no new worker can appear, so the list taken below is complete.
  if (acceptor_.Joinable()) acceptor_.Join();
  if (feeder_.Joinable()) feeder_.Join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The tasks are moved out under the lock but joined without it, because Serve locks `mu_` on
    // its way out and would otherwise never finish.
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w.Joinable()) w.Join();
  }
  // The listening descriptor is closed last. Closing it while AcceptLoop still ran could let its
  // number be reused for another file.
  std::lock_guard<std::mutex> lock(mu_);
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void Server::AcceptLoop() {
  while (true) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call, or a client that gave up before being accepted, is no reason to stop
      // listening. Other errors end the loop, including the one Stop provokes.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Catches a connection accepted just after Stop went through `open_fds_`. Without this check
    // nobody would shut it down, and its reader could block the join.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Turns off the delay that collects small writes, so short replies leave at once.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The running count doubles as the connection's id and as the figure ConnectionsAccepted
    // reports.
    int id = ++connections_;
    // Registered before the worker starts, so that Stop and DropConnections can reach the socket
    // from the beginning.
    open_fds_[fd] = id;
    workers_.push_back(kit::Go("mongo-replay-c", [this, fd, id] { Serve(fd, id); }));
  }
}

// Runs one connection from handshake to close and handles its requests one after another. It owns
// `fd`, and whatever ends the loop leads to the same cleanup at the bottom.
void Server::Serve(int fd, int conn_id) {
  Stream stream{fd, nullptr};
  bool handshake_ok = true;
  if (ssl_ctx_ != nullptr) {
    stream.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(stream.ssl, fd);
    // The handshake happens in the connection's own task, so a slow client does not keep others
    // from being accepted.
    handshake_ok = SSL_accept(stream.ssl) == 1;
    if (!handshake_ok) ERR_clear_error();
    // The certificate returned here is a reference this code has to free. It is null when the
    // client sent none.
    if (X509* peer = handshake_ok ? SSL_get1_peer_certificate(stream.ssl) : nullptr) {
      // The zeroed buffer makes a certificate without a common name yield an empty string.
      char cn[256] = {0};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      X509_free(peer);
      std::lock_guard<std::mutex> lock(mu_);
      client_cns_[conn_id] = cn;
    }
  }
  while (handshake_ok) {
    std::vector<uint8_t> message(kHeaderSize);
    if (!ReadFull(stream, message.data(), kHeaderSize)) break;
    Header h = ParseHeader(message.data());
    // The length comes from the client and includes the header, so it is checked before the
    // resize. A negative value turned into size_t would ask for an enormous buffer.
    if (h.length < static_cast<int32_t>(kHeaderSize) || h.length > kMaxMessageSize) break;
    message.resize(static_cast<size_t>(h.length));
    if (!ReadFull(stream, message.data() + kHeaderSize, message.size() - kHeaderSize)) break;
    auto parsed = ParseCommand(message);
    if (!parsed.ok()) break;  // a protocol error ends the connection, as a server does

    Request req;
    req.connection = conn_id;
    req.op_code = parsed->op_code;
    // In the wire protocol the first key of a command document is the command's name.
    req.command = parsed->body.FirstKey();
    req.db = parsed->db;
    req.body = parsed->body;
    std::function<void(const Request&)> listener;
    kit::Duration delay{};
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (req.IsHello()) {
        // Clients name their application in the handshake, so the name is remembered per
        // connection and copied onto the requests that follow.
        std::string app = req.body.String("client.application.name");
        if (!app.empty()) app_names_[conn_id] = app;
      }
      req.app_name = app_names_[conn_id];
      // This is the login as it stood before the current command, so the request that completes a
      // login is recorded without its user.
      if (auto sit = sessions_.find(conn_id); sit != sessions_.end() && !sit->second.user.empty()) {
        req.user = sit->second.user + "@" + sit->second.db;
      }
      if (auto cit = client_cns_.find(conn_id); cit != client_cns_.end()) {
        req.client_cert_cn = cit->second;
      }
      req.seq = next_seq_++;
      // The request is recorded before any delay or answer. A test blocked in WaitForCount can
      // therefore act while the client is still waiting for its reply.
      requests_.push_back(req);
      listener = listener_;
      // Delay rules get a pass of their own, and Answer skips them. One delay can thus be combined
      // with whichever rule supplies the reply, and the newest matching delay is the one applied.
      for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        Rule& r = **it;
        if (r.kind != Rule::kDelay || r.remaining == 0 || !r.match.Matches(req)) continue;
        if (r.remaining > 0) --r.remaining;
        delay = r.delay;
        break;
      }
      if (!req.IsHello()) {
        command_conns_[conn_id] = true;
        // The count is raised first and then compared with the peak, so the current request is
        // included.
        max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
      }
      cv_.notify_all();
    }
    // Called on the copy taken under the lock, with the lock released, so the listener may call
    // the server's own public methods.
    if (listener) listener(req);

    // SleepFor returns false when the server is stopping. The request then gets no answer and the
    // connection ends.
    bool alive = delay <= kit::Duration::zero() || SleepFor(delay);
    Outcome out;
    if (alive) out = Answer(req);
    bool sent = false;
    if (alive && out.kind == Outcome::kReply) {
      std::vector<uint8_t> bytes =
          BuildReply(req.op_code, next_request_id_++, parsed->request_id, out.reply);
      // A message flagged more-to-come expects no reply. It counts as sent, which keeps the
      // connection open for the next message.
      sent = parsed->more_to_come || WriteFull(stream, bytes.data(), bytes.size());
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Runs whether or not a reply went out, to balance the increment above.
      if (!req.IsHello()) --in_flight_;
    }
    // A close rule leaves `sent` false, so the client sees its connection drop in place of a
    // reply.
    if (!sent) break;
  }
  if (stream.ssl != nullptr) SSL_free(stream.ssl);
  std::lock_guard<std::mutex> lock(mu_);
  // Removed and closed under one lock. If the number stayed listed after the close, Stop could
  // shut down an unrelated socket that had been given the same number.
  open_fds_.erase(fd);
  sessions_.erase(conn_id);
  client_cns_.erase(conn_id);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Returns true after the full delay and false as soon as the server stops. The predicate matters
// because `cv_` is also notified for every recorded request, which must not cut the delay short.
bool Server::SleepFor(kit::Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

// Picks the newest live rule that matches and uses it up by one. With no such rule, BuiltIn
// answers while the lock is still held.
Server::Outcome Server::Answer(const Request& req) {
  Handler handler;
  Outcome out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Rule* chosen = nullptr;
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      Rule& r = **it;
      if (r.kind == Rule::kDelay || r.remaining == 0 || !r.match.Matches(req)) continue;
      chosen = &r;
      break;
    }
    if (chosen == nullptr) {
      out.reply = BuiltIn(req);
      return out;
    }
    if (chosen->remaining > 0) --chosen->remaining;
    switch (chosen->kind) {
      case Rule::kReplies:
        // The index stops at the last reply, so a sequence of three gives its third reply to the
        // fourth request and those after it.
        out.reply = chosen->replies[std::min(chosen->next, chosen->replies.size() - 1)];
        ++chosen->next;
        return out;
      case Rule::kAdvancing:
        // Hands over the count before raising it, so successive requests pass 0, 1, 2 and so on.
        out.reply = Advance(chosen->base, chosen->step, chosen->uses++);
        return out;
      case Rule::kClose:
        out.kind = Outcome::kClose;
        return out;
      case Rule::kHandler:
        // The handler is copied so that it stays valid once the lock is released, even if the rule
        // is cleared meanwhile.
        handler = chosen->handler;
        break;
      case Rule::kError:
      case Rule::kDelay:
        out.reply = chosen->replies.front();
        return out;
    }
  }
  // Runs without the lock, so a handler may call SetReply or other locking methods on the server
  // without deadlocking.
  out.reply = handler(req);
  return out;
}

// Emulates the commands that no rule covers, from the in-memory collections, users and sessions.
// The caller holds `mu_`, so nothing called from here may lock it again.
Doc Server::BuiltIn(const Request& req) {
  std::string cmd = Lower(req.command);
  if (cmd == "hello" || cmd == "ismaster") return Hello(req);
  if (cmd == "ping" || cmd == "endsessions" || cmd == "killcursors" || cmd == "logout") {
    return OkReply();
  }
  if (cmd == "find") return Find(req);
  if (cmd == "getmore") {
    // Find and the list commands put everything into the first batch, so a getMore has nothing
    // left to return.
    return CursorReply(req.db + "." + req.body.String("collection"), {}, "nextBatch");
  }
  if (cmd == "listcollections") return ListCollections(req);
  if (cmd == "listdatabases") return ListDatabases(req);
  if (cmd == "listindexes") return ListIndexes(req);
  if (cmd == "collstats") {
    if (auto stats = CollStats(req); stats.has_value()) return *stats;
  }
  if (cmd == "replsetgetstatus") {
    if (!repl_status_.empty()) {
      Doc now;
      // The recorded status would otherwise show the same date in every reply.
      BSON_APPEND_DATE_TIME(now.mutable_get(), "date", NowMillis());
      return Edit(repl_status_, now);
    }
    if (opts_.role == Role::kStandalone) {
      return ErrorReply(76, "not running with --replSet", "");
    }
  }
  if (cmd == "saslstart") return SaslStart(req);
  if (cmd == "saslcontinue") return SaslContinue(req);
  if (cmd == "connectionstatus") return ConnectionStatus(req);
  if (cmd == "createuser") return CreateUser(req);
  if (cmd == "getlog") return GetLog(req);
  if (cmd == "profile") return Profile(req);
  return ErrorReply(59, "no such command: '" + req.command + "'", "");
}

Doc Server::Hello(const Request& req) {
  Doc set;
  bson_t* s = set.mutable_get();
  BSON_APPEND_DATE_TIME(s, "localTime", NowMillis());
  BSON_APPEND_INT32(s, "connectionId", req.connection);
  bson_iter_t it;
  // The field is echoed when the client sent it as true, which tells a driver that it may use the
  // newer `hello` command.
  if (req.body.Find("helloOk", &it) && bson_iter_as_bool(&it)) BSON_APPEND_BOOL(s, "helloOk", true);
  // A handshake that names a user ("db.user") learns the user's mechanisms.
  std::string mechs_of = req.body.String("saslSupportedMechs");
  size_t dot = mechs_of.find('.');
  // The split is at the first dot, so "admin.bob" looks up user "bob" on "admin", and a user name
  // may itself contain dots. An unknown user simply gets no mechanism list.
  if (dot != std::string::npos &&
      users_.count({mechs_of.substr(0, dot), mechs_of.substr(dot + 1)})) {
    bson_t arr;
    BSON_APPEND_ARRAY_BEGIN(s, "saslSupportedMechs", &arr);
    BSON_APPEND_UTF8(&arr, "0", kScramSha256);
    bson_append_array_end(s, &arr);
  }
  Doc reply = Edit(hello_, set, {"topologyVersion"});
  // The newer `hello` command reports the flag as `isWritablePrimary`. The legacy command keeps
  // `ismaster` with the same value.
  if (Lower(req.command) == "hello" && reply.Find("ismaster", &it)) {
    Doc renamed;
    BSON_APPEND_BOOL(renamed.mutable_get(), "isWritablePrimary", bson_iter_as_bool(&it));
    reply = Edit(reply, renamed, {"ismaster"});
  }
  return reply;
}

// Applies filter, sort, skip, limit and projection in that order. Projection has to come last
// because the sort may use fields that it removes. An unknown collection gives an empty batch and
// no error.
Doc Server::Find(const Request& req) {
  std::string coll = req.body.String("find");
  std::vector<Doc> docs;
  auto found = collections_.find({req.db, coll});
  if (found != collections_.end()) docs = found->second.docs;
  Doc filter = req.body.Sub("filter");
  std::vector<Doc> out;
  for (const auto& d : docs) {
    auto m = Matches(d.get(), filter.get());
    if (!m.ok()) return ErrorReply(2, m.error().text(), "");
    if (*m) out.push_back(d);
  }
  Doc sort = req.body.Sub("sort");
  bson_iter_t it;
  if (bson_iter_init(&it, sort.get())) {
    std::vector<std::pair<std::string, int>> keys;
    while (bson_iter_next(&it)) {
      keys.emplace_back(bson_iter_key(&it), bson_iter_as_int64(&it) < 0 ? -1 : 1);
    }
    // `$natural` means stored order, so 1 leaves the list as it is and -1 reverses it.
    if (keys.size() == 1 && keys[0].first == "$natural") {
      if (keys[0].second < 0) std::reverse(out.begin(), out.end());
    } else {
      std::stable_sort(out.begin(), out.end(), [&](const Doc& a, const Doc& b) {
        for (const auto& [k, dir] : keys) {
          bson_iter_t x, y;
          bool hx = a.Find(k, &x), hy = b.Find(k, &y);
          // When one side lacks the field it sorts as the smaller one: absent against present
          // gives -1. If both lack it, the result is 0 and the next key decides.
          int c = hx && hy ? CompareValues(x, y) : (hx ? 1 : 0) - (hy ? 1 : 0);
          // A descending key flips the sign. With direction -1 and c = 1 the product is negative,
          // so the larger value goes first.
          if (c != 0) return dir * c < 0;
        }
        // Documents equal on all keys keep their stored order because the sort is stable. An
        // absent sort specification has no keys and so changes nothing.
        return false;
      });
    }
  }
  int64_t skip = req.body.Int("skip");
  // Capped at the number of results, so a skip past the end leaves an empty list.
  if (skip > 0) out.erase(out.begin(), out.begin() + std::min<int64_t>(skip, std::ssize(out)));
  int64_t limit = req.body.Int("limit");
  // A negative limit asks for that many results in a single batch. Everything is sent in one batch
  // here, so its absolute value is enough, and 0 means no limit.
  if (limit < 0) limit = -limit;
  if (limit > 0 && std::ssize(out) > limit) out.resize(static_cast<size_t>(limit));
  Doc projection = req.body.Sub("projection");
  for (auto& d : out) d = Project(d, projection.get());
  return CursorReply(req.db + "." + coll, out, "firstBatch");
}

Doc Server::ListCollections(const Request& req) {
  Doc filter = req.body.Sub("filter");
  bson_iter_t it;
  bool name_only = req.body.Find("nameOnly", &it) && bson_iter_as_bool(&it);
  std::vector<Doc> out;
  for (const auto& [key, c] : collections_) {
    if (key.first != req.db) continue;
    Doc entry;
    BSON_APPEND_UTF8(entry.mutable_get(), "name", key.second.c_str());
    BSON_APPEND_UTF8(entry.mutable_get(), "type", "collection");
    if (!name_only) {
      entry = Edit(entry, Doc::Json(R"({"options": {}, "info": {"readOnly": false}})"));
    }
    // The filter is applied to the finished entry. With `nameOnly` it can therefore see just
    // `name` and `type`.
    auto m = Matches(entry.get(), filter.get());
    if (!m.ok()) return ErrorReply(2, m.error().text(), "");
    if (*m) out.push_back(entry);
  }
  return CursorReply(req.db + ".$cmd.listCollections", out, "firstBatch");
}

Doc Server::ListDatabases(const Request& req) {
  bson_iter_t it;
  bool name_only = req.body.Find("nameOnly", &it) && bson_iter_as_bool(&it);
  Doc filter = req.body.Sub("filter");
  std::vector<std::string> names;
  for (const auto& [key, c] : collections_) {
    // Drops repeats by comparing with the previous name, which relies on `collections_` keeping
    // the entries of one database next to each other.
    if (names.empty() || names.back() != key.first) names.push_back(key.first);
  }
  Doc reply;
  bson_t arr;
  BSON_APPEND_ARRAY_BEGIN(reply.mutable_get(), "databases", &arr);
  int i = 0;
  for (const auto& name : names) {
    Doc entry;
    BSON_APPEND_UTF8(entry.mutable_get(), "name", name.c_str());
    if (!name_only) {
      BSON_APPEND_INT64(entry.mutable_get(), "sizeOnDisk", 8192);
      BSON_APPEND_BOOL(entry.mutable_get(), "empty", false);
    }
    auto m = Matches(entry.get(), filter.get());
    if (!m.ok()) return ErrorReply(2, m.error().text(), "");
    if (!*m) continue;
    // The index moves on for matching databases only, which keeps the array keys contiguous. It
    // also serves as the count for `totalSize`, so two matches give 16384.
    std::string k = std::to_string(i++);
    bson_append_document(&arr, k.c_str(), static_cast<int>(k.size()), entry.get());
  }
  bson_append_array_end(reply.mutable_get(), &arr);
  if (!name_only) BSON_APPEND_INT64(reply.mutable_get(), "totalSize", 8192 * i);
  BSON_APPEND_DOUBLE(reply.mutable_get(), "ok", 1.0);
  return reply;
}

std::optional<Doc> Server::CollStats(const Request& req) {
  std::string coll = req.body.String("collStats");
  auto found = collections_.find({req.db, coll});
  // Having no result lets BuiltIn carry on to its unknown-command error.
  if (found == collections_.end()) return std::nullopt;
  // Numbers as the server appends them: int32 where the value fits, else int64.
  auto number = [](bson_t* d, const char* key, int64_t v) {
    if (v >= INT32_MIN && v <= INT32_MAX) {
      BSON_APPEND_INT32(d, key, static_cast<int32_t>(v));
    } else {
      BSON_APPEND_INT64(d, key, v);
    }
  };
  constexpr int64_t kPage = 4096;  // allocation unit of the storage engine
  const Collection& c = found->second;
  int64_t size = 0;
  // `len` is the encoded BSON size of a document in bytes.
  for (const auto& d : c.docs) size += d.get()->len;
  const int64_t count = std::ssize(c.docs);
  std::vector<std::string> index_names;
  for (const auto& ix : c.indexes) index_names.push_back(ix.String("name"));
  // A collection whose indexes were not set still reports the `_id_` index, in line with
  // ListIndexes.
  if (index_names.empty()) index_names.push_back("_id_");
  const int64_t nindexes = std::ssize(index_names);

  Doc reply;
  bson_t* r = reply.mutable_get();
  BSON_APPEND_UTF8(r, "ns", (req.db + "." + coll).c_str());
  number(r, "size", size);
  number(r, "count", count);
  // Left out for an empty collection, which would otherwise divide by zero.
  if (count > 0) number(r, "avgObjSize", size / count);
  // Rounds the data up to whole pages and adds one more. A size of 5000 needs two pages, giving
  // 4096 + 8192 = 12288, and an empty collection reports 4096.
  number(r, "storageSize", kPage + (size + kPage - 1) / kPage * kPage);
  BSON_APPEND_BOOL(r, "capped", false);
  number(r, "nindexes", nindexes);
  number(r, "totalIndexSize", nindexes * kPage);
  bson_t sizes;
  BSON_APPEND_DOCUMENT_BEGIN(r, "indexSizes", &sizes);
  for (const auto& name : index_names) number(&sizes, name.c_str(), kPage);
  bson_append_document_end(r, &sizes);
  number(r, "scaleFactor", 1);
  BSON_APPEND_DOUBLE(r, "ok", 1.0);
  return reply;
}

Doc Server::ListIndexes(const Request& req) {
  std::string coll = req.body.String("listIndexes");
  auto found = collections_.find({req.db, coll});
  // An unknown collection is an error here, unlike in Find. A known one without configured indexes
  // falls back to the default `_id_` index.
  if (found == collections_.end()) {
    return ErrorReply(26, "ns does not exist: " + req.db + "." + coll, "");
  }
  std::vector<Doc> indexes = found->second.indexes;
  if (indexes.empty())
    indexes.push_back(Doc::Json(R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})"));
  return CursorReply(req.db + "." + coll, indexes, "firstBatch");
}

// Opens a SCRAM-SHA-256 login and returns the server's first message. The session is changed to
// the new conversation only when that message could be produced.
Doc Server::SaslStart(const Request& req) {
  Session& session = sessions_[req.connection];
  // A new start discards a conversation left half finished on this connection.
  session.scram.reset();
  auto payload = BinaryAt(req.body, "payload");
  if (req.body.String("mechanism") != kScramSha256 || !payload) {
    return ErrorReply(18, "Authentication failed.", "");
  }
  const std::string db = req.db;
  // The database is captured by value because the lookup lives inside the conversation, which
  // outlasts this call.
  auto scram = std::make_shared<ScramConversation>(
      [this, db](const std::string& user) -> std::optional<std::string> {
        auto it = users_.find({db, user});  // the server's lock is held while answering
        if (it == users_.end()) return std::nullopt;
        return it->second.password;
      });
  auto first = scram->Start(*payload);
  if (!first.ok()) return ErrorReply(18, "Authentication failed.", "");
  session.scram = std::move(scram);
  session.scram_db = db;
  return SaslReply(false, *first);
}

// Checks the client's final message and records the login on the connection, where CreateUser,
// ConnectionStatus and later requests find it.
Doc Server::SaslContinue(const Request& req) {
  Session& session = sessions_[req.connection];
  auto payload = BinaryAt(req.body, "payload");
  if (session.scram == nullptr || !payload) {
    // The empty last step of a client that does not skip it.
    if (!session.user.empty() && payload && payload->empty()) return SaslReply(true, "");
    return ErrorReply(18, "Authentication failed.", "");
  }
  // Moving the conversation out allows one attempt per start. After a failure the client has to
  // begin again with saslStart.
  auto scram = std::move(session.scram);
  auto final_msg = scram->Finish(*payload);
  if (!final_msg.ok()) return ErrorReply(18, "Authentication failed.", "");
  // User and database are set only after Finish has succeeded, so a failed attempt does not change
  // who is logged in.
  session.user = scram->user();
  session.db = session.scram_db;
  return SaslReply(true, *final_msg);
}

Doc Server::ConnectionStatus(const Request& req) {
  Doc reply;
  bson_t* b = reply.mutable_get();
  bson_t info, users, roles;
  BSON_APPEND_DOCUMENT_BEGIN(b, "authInfo", &info);
  BSON_APPEND_ARRAY_BEGIN(&info, "authenticatedUsers", &users);
  auto sit = sessions_.find(req.connection);
  // Stays null when nobody is logged in, and the role loop below then leaves an empty array.
  const User* user = nullptr;
  if (sit != sessions_.end() && !sit->second.user.empty()) {
    bson_t u;
    BSON_APPEND_DOCUMENT_BEGIN(&users, "0", &u);
    BSON_APPEND_UTF8(&u, "user", sit->second.user.c_str());
    BSON_APPEND_UTF8(&u, "db", sit->second.db.c_str());
    bson_append_document_end(&users, &u);
    auto uit = users_.find({sit->second.db, sit->second.user});
    if (uit != users_.end()) user = &uit->second;
  }
  bson_append_array_end(&info, &users);
  BSON_APPEND_ARRAY_BEGIN(&info, "authenticatedUserRoles", &roles);
  for (size_t i = 0; user != nullptr && i < user->roles.size(); ++i) {
    bson_t r;
    std::string k = std::to_string(i);
    bson_append_document_begin(&roles, k.c_str(), -1, &r);
    BSON_APPEND_UTF8(&r, "role", user->roles[i].role.c_str());
    BSON_APPEND_UTF8(&r, "db", user->roles[i].db.c_str());
    bson_append_document_end(&roles, &r);
  }
  bson_append_array_end(&info, &roles);
  bson_append_document_end(b, &info);
  BSON_APPEND_DOUBLE(b, "ok", 1.0);
  return reply;
}

Doc Server::CreateUser(const Request& req) {
  const std::string name = req.body.String("createUser");
  auto sit = sessions_.find(req.connection);
  // While no user exists the first one can be created without a login. After that, the connection
  // has to be authenticated.
  if (!users_.empty() && (sit == sessions_.end() || sit->second.user.empty())) {
    return ErrorReply(13, "command createUser requires authentication", "");
  }
  User user;
  user.password = req.body.String("pwd");
  bson_iter_t it, item;
  if (req.body.Find("roles", &it) && bson_iter_recurse(&it, &item)) {
    while (bson_iter_next(&item)) {
      if (BSON_ITER_HOLDS_UTF8(&item)) {
        // A role given as a plain string belongs to the database the command runs on. The document
        // form names its own database.
        user.roles.push_back({bson_iter_utf8(&item, nullptr), req.db});
      } else if (BSON_ITER_HOLDS_DOCUMENT(&item)) {
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_document(&item, &len, &data);
        bson_t rv;
        bson_init_static(&rv, data, len);
        Doc role = Doc::Copy(&rv);
        user.roles.push_back({role.String("role"), role.String("db")});
      }
    }
  }
  // As a server does, the roles are looked up before the user is stored.
  for (const RoleRef& role : user.roles) {
    if (!BuiltinRoleExists(role.role, role.db)) {
      // Code 31 has no entry in CodeName, so the name is passed along explicitly.
      return ErrorReply(31, "Could not find role: " + role.role + "@" + role.db, "RoleNotFound");
    }
  }
  // Checked after the roles, so a request with both an unknown role and an existing name reports
  // the role.
  if (users_.count({req.db, name})) {
    return ErrorReply(51003, "User \"" + name + "@" + req.db + "\" already exists", "");
  }
  users_[{req.db, name}] = std::move(user);
  return OkReply();
}

// ---- users

void Server::AddUser(const std::string& user, const std::string& password, const std::string& db,
                     std::vector<std::string> roles) {
  // Unlike the createUser command, this neither checks the role names nor rejects an existing
  // user, whose entry is replaced. All roles are bound to the user's own database.
  std::lock_guard<std::mutex> lock(mu_);
  User u;
  u.password = password;
  for (auto& r : roles) u.roles.push_back({std::move(r), db});
  users_[{db, user}] = std::move(u);
}

bool Server::HasUser(const std::string& user, const std::string& db) const {
  std::lock_guard<std::mutex> lock(mu_);
  return users_.count({db, user}) > 0;
}

// ---- rules

void Server::AddRule(std::unique_ptr<Rule> rule) {
  std::lock_guard<std::mutex> lock(mu_);
  // Appending gives the new rule priority, because the lookups go from the end of the list to the
  // front.
  rules_.push_back(std::move(rule));
}

void Server::SetReply(const Match& m, Doc reply, int times) {
  auto r = std::make_unique<Rule>(m, Rule::kReplies, times);
  r->replies.push_back(std::move(reply));
  AddRule(std::move(r));
}

void Server::SetSequence(const Match& m, std::vector<Doc> replies) {
  // Answer indexes up to `size() - 1`, which would wrap around for an empty list, so an empty
  // sequence is rejected when it is set.
  if (replies.empty()) throw std::invalid_argument("replay server: empty reply sequence");
  auto r = std::make_unique<Rule>(m, Rule::kReplies, -1);
  r->replies = std::move(replies);
  AddRule(std::move(r));
}

// The first matching request passes Advance a count of 0, and every further one passes one more.
// The rule has no use limit.
void Server::SetAdvancing(const Match& m, Doc base, Doc step) {
  auto r = std::make_unique<Rule>(m, Rule::kAdvancing, -1);
  r->base = std::move(base);
  r->step = std::move(step);
  AddRule(std::move(r));
}

void Server::SetHandler(const Match& m, Handler handler, int times) {
  auto r = std::make_unique<Rule>(m, Rule::kHandler, times);
  r->handler = std::move(handler);
  AddRule(std::move(r));
}

void Server::InjectError(const Match& m, int32_t code, std::string errmsg, int times,
                         std::string code_name) {
  if (code == 0) throw std::invalid_argument("replay server: an error code of 0 aborts the driver");
  auto r = std::make_unique<Rule>(m, Rule::kError, times);
  // The error document is built once and returned for each match until `times` runs out.
  r->replies.push_back(ErrorReply(code, errmsg, code_name));
  AddRule(std::move(r));
}

void Server::CloseConnection(const Match& m, int times) {
  // The request is still recorded, but the client gets no reply and its connection is closed.
  AddRule(std::make_unique<Rule>(m, Rule::kClose, times));
}

// Delays the answer without choosing it, so this can be set beside a reply or error rule for the
// same command.
void Server::SetDelay(const Match& m, kit::Duration delay, int times) {
  auto r = std::make_unique<Rule>(m, Rule::kDelay, times);
  r->delay = delay;
  AddRule(std::move(r));
}

void Server::ClearRules() {
  std::lock_guard<std::mutex> lock(mu_);
  // Keeps the role's defaults at the front and drops everything added after them.
  rules_.resize(std::min(rules_.size(), default_rules_));
}

void Server::SetHello(Doc hello) {
  std::lock_guard<std::mutex> lock(mu_);
  // `topologyVersion` is dropped for the same reason as in the recorded router hello.
  hello_ = Edit(hello, Doc(), {"topologyVersion"});
}

// Takes effect from the next hello or replSetGetStatus. Open connections are left alone, so
// clients notice the change when they ask.
void Server::SetMemberState(const std::string& state) {
  std::lock_guard<std::mutex> lock(mu_);
  member_state_ = state;
  ApplyMemberStateLocked();
}

void Server::SetCollectionLocked(const std::string& db, const std::string& coll,
                                 std::vector<Doc> docs) {
  // Replaces the documents but keeps indexes set earlier, and creates the collection if it does
  // not exist yet.
  collections_[{db, coll}].docs = std::move(docs);
}

void Server::SetCollection(const std::string& db, const std::string& coll, std::vector<Doc> docs) {
  std::lock_guard<std::mutex> lock(mu_);
  SetCollectionLocked(db, coll, std::move(docs));
}

void Server::SetIndexes(const std::string& db, const std::string& coll, std::vector<Doc> indexes) {
  std::lock_guard<std::mutex> lock(mu_);
  // Also creates the collection when needed, so a collection can have indexes and no documents.
  collections_[{db, coll}].indexes = std::move(indexes);
}

void Server::DropConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  // Cuts the current connections while the server goes on listening. Each Serve task sees its read
  // or write fail and cleans up after itself, so the entries are not erased here.
  for (const auto& [fd, id] : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

// ---- records

std::vector<Request> Server::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, which the caller can go through while connections keep adding requests.
  return requests_;
}

std::vector<Request> Server::RequestsFor(std::string_view command) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Request> out;
  std::string want = Lower(command);
  for (const auto& r : requests_) {
    if (Lower(r.command) == want) out.push_back(r);
  }
  return out;
}

size_t Server::Count(std::string_view command) const { return RequestsFor(command).size(); }

// Returns true once at least n such requests have been recorded, or false on timeout. Serve
// notifies `cv_` after recording, and earlier requests count too, so n = 0 succeeds at once.
bool Server::WaitForCount(std::string_view command, size_t n, kit::Duration timeout) {
  std::string want = Lower(command);
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t c = 0;
    for (const auto& r : requests_) c += Lower(r.command) == want ? 1 : 0;
    return c >= n;
  });
}

void Server::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
  // The peak restarts from the requests still being answered, not from zero, since those remain in
  // flight.
  max_in_flight_ = in_flight_;
  command_conns_.clear();
}

int Server::MaxConcurrent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return max_in_flight_;
}

int Server::CommandConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Counts the distinct connections that sent something other than a handshake since the last
  // ClearRequests, including those closed meanwhile.
  return static_cast<int>(command_conns_.size());
}

int Server::ConnectionsAccepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

void Server::SetListener(std::function<void(const Request&)> listener) {
  std::lock_guard<std::mutex> lock(mu_);
  // Serve copies the listener for each request, so a call already under way may still run the
  // previous one after this returns.
  listener_ = std::move(listener);
}

// ---- explain

namespace {

// The server's parsed form of a find filter: each top-level field an operator document
// ({f: {$eq: v}} for a plain value), several of them under $and; an empty filter stays empty.
void AppendParsedQuery(bson_t* out, const char* key, const bson_t* filter) {
  // Clauses are collected first because the output shape depends on how many there are: none gives
  // an empty document, one stands alone, and several go under `$and`.
  std::vector<Doc> clauses;
  bson_iter_t it;
  if (filter != nullptr && bson_iter_init(&it, filter)) {
    while (bson_iter_next(&it)) {
      const char* field = bson_iter_key(&it);
      Doc clause;
      bson_t* c = clause.mutable_get();
      // A top-level operator such as `$or` is copied unchanged, and the plain values inside it are
      // not rewritten.
      bool operators = field[0] == '$';
      if (!operators && BSON_ITER_HOLDS_DOCUMENT(&it)) {
        bson_iter_t inner;
        // The first inner key decides: `{"$gt": 30}` is an operator document, while `{"x": 1}` is
        // a value to compare with. An empty document has no first key, so it too is wrapped in
        // `$eq`.
        operators = bson_iter_recurse(&it, &inner) && bson_iter_next(&inner) &&
                    bson_iter_key(&inner)[0] == '$';
      }
      if (operators) {
        bson_append_iter(c, field, -1, &it);
      } else {
        bson_t eq;
        bson_append_document_begin(c, field, -1, &eq);
        bson_append_iter(&eq, "$eq", -1, &it);
        bson_append_document_end(c, &eq);
      }
      clauses.push_back(std::move(clause));
    }
  }
  if (clauses.size() == 1) {
    bson_append_document(out, key, -1, clauses[0].get());
    return;
  }
  bson_t parsed;
  bson_append_document_begin(out, key, -1, &parsed);
  if (!clauses.empty()) {
    bson_t all;
    bson_append_array_begin(&parsed, "$and", -1, &all);
    for (size_t i = 0; i < clauses.size(); ++i) {
      bson_append_document(&all, std::to_string(i).c_str(), -1, clauses[i].get());
    }
    bson_append_array_end(&parsed, &all);
  }
  bson_append_document_end(out, &parsed);
}

}  // namespace

Doc FindExplainReply(const Request& req) {
  const Doc command = req.body.Sub("explain");
  const std::string coll = command.String("find");
  // `find` has to be the first key, since that is what names the command. Anything else, including
  // an empty collection name, is answered with BadValue.
  if (command.FirstKey() != "find" || coll.empty()) {
    return ErrorReply(2, "the replay server explains finds on a collection only", "");
  }
  const Doc filter = command.Sub("filter");
  Doc reply;
  bson_t* b = reply.mutable_get();
  bson_t planner, plan, rejected;
  bson_append_document_begin(b, "queryPlanner", -1, &planner);
  BSON_APPEND_INT32(&planner, "plannerVersion", 1);
  BSON_APPEND_UTF8(&planner, "namespace", (req.db + "." + coll).c_str());
  BSON_APPEND_BOOL(&planner, "indexFilterSet", false);
  AppendParsedQuery(&planner, "parsedQuery", filter.get());
  bson_append_document_begin(&planner, "winningPlan", -1, &plan);
  BSON_APPEND_UTF8(&plan, "stage", "COLLSCAN");
  // Uses the same parsed form as `parsedQuery`, and leaves the field out when there is no filter.
  if (!filter.empty()) AppendParsedQuery(&plan, "filter", filter.get());
  BSON_APPEND_UTF8(&plan, "direction", "forward");
  bson_append_document_end(&planner, &plan);
  // The array is opened and closed at once: the only plan offered is the collection scan, so the
  // list of rejected ones is empty but still present.
  bson_append_array_begin(&planner, "rejectedPlans", -1, &rejected);
  bson_append_array_end(&planner, &rejected);
  bson_append_document_end(b, &planner);
  BSON_APPEND_DOUBLE(b, "ok", 1.0);
  return reply;
}

}  // namespace tq::mongoreplay
