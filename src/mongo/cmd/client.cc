/*
 * Runs commands, finds and listings against MongoDB through a pool of libmongoc clients.
 * Client::New turns the settings into a driver URI and makes the pool from it. A call first checks
 * the database and collection names it was given, then leases a client, and gives it back when it
 * returns. Cursors are walked to their end by one helper, which hands each document to the
 * caller's callback. Bad names, a wait for a client that ran out and driver errors all come back
 * as error values.
 */
#include "mongo/cmd/client.h"

#include <fmt/format.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "foundation/log/log.h"
#include "kit/blocking.h"
#include "kit/gotext.h"
#include "mongo/cmd/errcodes.h"

namespace tq::cmd {
namespace {

// Upper bound for connecting alone. An operation time-out of 60 s gives 60000 ms for the socket
// but 10000 ms for the connect, while one of 3 s gives 3000 ms for both.
constexpr kit::Duration kMaxConnectTimeout = std::chrono::seconds(10);

// The driver's log lines, routed to the agent's log.
void DriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  switch (level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL:
      log::Write(log::kError, "mongoc[", domain, "]: ", message);
      break;
    case MONGOC_LOG_LEVEL_WARNING:
      log::Warn("mongoc[", domain, "]: ", message);
      break;
    case MONGOC_LOG_LEVEL_MESSAGE:
    // Plain messages of the driver are lowered to debug level, so they don't mix with the agent's
    // own information lines.
    case MONGOC_LOG_LEVEL_INFO:
      log::Debug("mongoc[", domain, "]: ", message);
      break;
    default:  // debug and trace lines stay in the driver
      break;
  }
}

// Leaves out the characters that have a meaning in a connection string, such as ',', '/', '@' and
// '?'. The plain range tests don't depend on the locale, as isalnum would.
bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// Letters past 'f' are allowed because a zone may follow the address, as in fe80::1%eth0. This
// filters characters and does not parse the address.
bool IsIPv6Char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '.' || c == '%' || c == '-' || c == '_';
}

// The host as the connection string writes it, or an error for a host the driver cannot take.
kit::Result<std::string> HostForUri(const HostPort& hp) {
  // A view that loses its brackets further down; hp.host stays whole, so the error messages quote
  // the host as it was configured.
  std::string_view host = hp.host;
  auto invalid = [&](std::string_view why) {
    return MakeError(fmt::format("invalid host {}: {}", kit::Quote(hp.host), why),
                     kCodeInvalidArgument);
  };
  if (hp.port < 1 || hp.port > 65535) {
    return MakeError(fmt::format("invalid port {} for host {}", hp.port, kit::Quote(hp.host)),
                     kCodeInvalidArgument);
  }
  if (host.empty()) return invalid("empty");
  if (host.size() > 255) return invalid("longer than 255 bytes");
  // With port 27017, both "::1" and "[::1]" become "[::1]:27017". The size test keeps a lone "["
  // or "]" from being treated as a pair, and brackets without a colon inside, as in "[db1]", are
  // refused.
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (bracketed || host.find(':') != std::string_view::npos) {
    if (host.find(':') == std::string_view::npos ||
        !std::all_of(host.begin(), host.end(), IsIPv6Char)) {
      return invalid("not an IPv6 address");
    }
    return fmt::format("[{}]:{}", host, hp.port);
  }
  // The host goes into the URI text unescaped, so this check must come first: "db1,db2" would
  // otherwise be read as two hosts.
  if (!std::all_of(host.begin(), host.end(), IsHostNameChar)) {
    return invalid("only letters, digits, '.', '-' and '_' are allowed");
  }
  return fmt::format("{}:{}", host, hp.port);
}

// Cuts to whole milliseconds and keeps the result within 1 to INT32_MAX. Without the lower bound,
// 400 microseconds would become 0, which MongoDB takes as no limit for maxTimeMS; the upper bound
// keeps a long duration from overflowing the 32-bit option.
int32_t Millis(kit::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int32_t>(std::clamp<int64_t>(ms, 1, INT32_MAX));
}

// Owns a mongoc_uri_t.
struct UriDeleter {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;

kit::Result<UriPtr> BuildUri(const ClientSettings& s) {
  if (s.hosts.empty()) return MakeError("no host given", kCodeInvalidArgument);
  std::string text = "mongodb://";
  for (size_t i = 0; i < s.hosts.size(); ++i) {
    auto h = HostForUri(s.hosts[i]);
    if (!h.ok()) return h.error();
    if (i > 0) text += ',';
    text += *h;
  }
  text += '/';
  bson_error_t err;
  UriPtr uri(mongoc_uri_new_with_error(text.c_str(), &err));
  if (!uri) {
    return MakeError(fmt::format("invalid MongoDB address: {}", err.message), kCodeInvalidArgument);
  }
  auto fail = [](std::string_view what) {
    return MakeError(fmt::format("the MongoDB driver does not take the {}", what),
                     kCodeInvalidArgument);
  };
  mongoc_uri_t* u = uri.get();
  // A password without a user name is ignored.
  if (!s.user.empty()) {
    if (!mongoc_uri_set_username(u, s.user.c_str())) return fail("user name");
    if (!mongoc_uri_set_password(u, s.password.c_str())) return fail("password");
  }
  if (!s.app_name.empty() && !mongoc_uri_set_appname(u, s.app_name.c_str())) {
    return fail("application name");
  }
  if (s.direct_connection && !mongoc_uri_set_option_as_bool(u, MONGOC_URI_DIRECTCONNECTION, true)) {
    return fail("direct connection");
  }
  // Zero or a negative size leaves the driver's own default in place.
  if (s.max_pool_size > 0 &&
      !mongoc_uri_set_option_as_int32(u, MONGOC_URI_MAXPOOLSIZE, s.max_pool_size)) {
    return fail("pool size");
  }
  // The time-out is applied to each kind of wait separately, so a call that waits for a client,
  // then for a server and then for the reply can take longer in total. When it is not set, the
  // pool has no wait limit and taking a client can block for as long as all are in use.
  if (s.operation_timeout > kit::Duration::zero()) {
    int32_t ms = Millis(s.operation_timeout);
    int32_t connect_ms = Millis(std::min(s.operation_timeout, kMaxConnectTimeout));
    if (!mongoc_uri_set_option_as_int32(u, MONGOC_URI_SOCKETTIMEOUTMS, ms) ||
        !mongoc_uri_set_option_as_int32(u, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, ms) ||
        !mongoc_uri_set_option_as_int32(u, MONGOC_URI_WAITQUEUETIMEOUTMS, ms) ||
        !mongoc_uri_set_option_as_int32(u, MONGOC_URI_CONNECTTIMEOUTMS, connect_ms)) {
      return fail("operation time-out");
    }
  }
  // The file settings count only when TLS is switched on; otherwise they are ignored without an
  // error.
  if (s.tls.enabled) {
    if (!mongoc_uri_set_option_as_bool(u, MONGOC_URI_TLS, true)) return fail("TLS switch");
    if (!s.tls.ca_file.empty() &&
        !mongoc_uri_set_option_as_utf8(u, MONGOC_URI_TLSCAFILE, s.tls.ca_file.c_str())) {
      return fail("TLS CA file");
    }
    if (!s.tls.cert_key_file.empty() &&
        !mongoc_uri_set_option_as_utf8(u, MONGOC_URI_TLSCERTIFICATEKEYFILE,
                                       s.tls.cert_key_file.c_str())) {
      return fail("TLS certificate and key file");
    }
  }
  return uri;
}

// Collections, cursors and databases belong to the client they were made from and must be
// destroyed before it returns to the pool. The methods below keep to this by declaring them after
// the lease, as locals are destroyed in reverse order.
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
struct DatabaseDeleter {
  void operator()(mongoc_database_t* d) const { mongoc_database_destroy(d); }
};

// Walks a cursor to its end (or until `each` says stop) and reports its error.
kit::Status Drain(mongoc_cursor_t* cursor, const DocumentFn& each) {
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    // The document belongs to the cursor and lasts until its next step, so a callback must copy
    // what it wants to keep. Stopping early counts as success.
    if (!each(DocView(doc))) return kit::Ok();
  }
  // mongoc_cursor_next returns false both at the end and on a failure, so the cursor has to be
  // asked which it was. The reply stays the cursor's property and is not freed here.
  bson_error_t err;
  const bson_t* reply = nullptr;
  if (mongoc_cursor_error_document(cursor, &err, &reply)) return ErrorFromDriver(err, reply);
  return kit::Ok();
}

// Takes over the driver's array of names and frees it after copying. Null means that the call
// failed and `err` is filled; a list without names is an array whose first entry is null, which
// gives success and adds nothing.
kit::Status StringList(char** names, const bson_error_t& err, std::vector<std::string>* out) {
  if (names == nullptr) return ErrorFromDriver(err, nullptr);
  for (char** p = names; *p != nullptr; ++p) out->emplace_back(*p);
  bson_strfreev(names);
  return kit::Ok();
}

}  // namespace

void InitDriver() {
  // Makes repeated and concurrent calls harmless: the first one does the set-up and the others
  // wait until it is done. mongoc_init has to run before other use of the driver, which is why
  // Client::New calls this first.
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_trace_disable();
    mongoc_log_set_handler(DriverLog, nullptr);
  });
}

// One pooled driver client, borrowed for the duration of a call. A call waits on the server (or
// for a free client), so the caller's task leaves the executor's processor meanwhile.
class Client::Lease {
 public:
  // A free client is taken without the wait's set-up (which reads the pool's options); only
  // when none is free does the lease wait for one.
  explicit Lease(mongoc_client_pool_t* pool)
      : pool_(pool), client_(mongoc_client_pool_try_pop(pool)) {
    // Blocks until a client is given back or the pool's wait limit passes. In the second case the
    // result is null, so each user of a lease checks get() before going on.
    if (client_ == nullptr) client_ = mongoc_client_pool_pop(pool);
  }
  ~Lease() {
    if (client_ != nullptr) mongoc_client_pool_push(pool_, client_);
  }
  // A copied lease would push the same client into the pool twice.
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  mongoc_client_t* get() const { return client_; }
  kit::Error Timeout() const {
    return MakeError("timed out waiting for a free connection of the MongoDB client pool",
                     kCodePoolTimeout);
  }

 private:
  kit::BlockingRegion blocking_;  // first: held while the client is taken, used and given back
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

// The pool keeps its own copy of the URI, so the local one may be freed on return. Nothing
// connects here: an unreachable server shows up in the first call, not as an error of New.
kit::Result<std::shared_ptr<Client>> Client::New(const ClientSettings& settings) {
  InitDriver();
  auto uri = BuildUri(settings);
  if (!uri.ok()) return uri.error();
  bson_error_t err;
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri->get(), &err);
  if (pool == nullptr) {
    return MakeError(fmt::format("cannot make the MongoDB client: {}", err.message),
                     kCodeInvalidArgument);
  }
  // Must be set before the first client is taken from the pool. With version 2 the driver reports
  // server errors in a domain of their own, so their codes can't be confused with the driver's.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  return std::shared_ptr<Client>(new Client(pool));
}

// The driver needs every client back before the pool goes, so the Client must outlive the calls
// running on it.
Client::~Client() { mongoc_client_pool_destroy(pool_); }

bool Client::ValidDatabaseName(std::string_view name) {
  // Let through before the other tests because its '$' would fail them; it is MongoDB's virtual
  // database for externally authenticated users.
  if (name == "$external") return true;
  if (name.empty() || name.size() > 63) return false;
  // The length 7 is given so that the final NUL belongs to the set; built from the literal alone,
  // the view would end before it. Names that pass can therefore go through c_str() without being
  // cut short.
  return name.find_first_of(std::string_view("/\\. \"$\0", 7)) == std::string_view::npos;
}

kit::Status Client::CheckNamespace(std::string_view db, std::string_view coll) const {
  if (!ValidDatabaseName(db)) {
    return MakeError(fmt::format("error getting database {}", db), kCodeInvalidArgument);
  }
  // A NUL would end the name early in c_str(), so that "a\0b" would silently read collection "a".
  if (coll.empty() || coll.find('\0') != std::string_view::npos) {
    return MakeError(fmt::format("invalid collection name {}", kit::Quote(coll)),
                     kCodeInvalidArgument);
  }
  return kit::Ok();
}

// Expects names already checked with CheckNamespace. The lease is held while `each` runs, so a
// callback that calls this Client again needs a second client: with a pool of one it would wait
// for the client its own outer call is holding.
kit::Status Client::WithCursor(std::string_view db, std::string_view coll,
                               const std::function<mongoc_cursor_t*(mongoc_collection_t*)>& open,
                               const DocumentFn& each) const {
  Lease lease(pool_);
  if (lease.get() == nullptr) return lease.Timeout();
  std::string d(db), c(coll);
  std::unique_ptr<mongoc_collection_t, CollectionDeleter> collection(
      mongoc_client_get_collection(lease.get(), d.c_str(), c.c_str()));
  // A find that fails still gives a cursor, and its error comes out when Drain walks it, so there
  // is no separate check here.
  std::unique_ptr<mongoc_cursor_t, CursorDeleter> cursor(open(collection.get()));
  return Drain(cursor.get(), each);
}

kit::Result<Document> Client::RunCommand(std::string_view db, const Document& command,
                                         const Document* opts) const {
  if (!ValidDatabaseName(db)) {
    return MakeError(fmt::format("error getting database {}", db), kCodeInvalidArgument);
  }
  Lease lease(pool_);
  if (lease.get() == nullptr) return lease.Timeout();
  std::string name(db);
  bson_t reply;
  bson_error_t err;
  bool ok = mongoc_client_command_with_opts(lease.get(), name.c_str(), command.bson(), nullptr,
                                            opts != nullptr ? opts->bson() : nullptr, &reply, &err);
  if (!ok) {
    // The driver fills `reply` on failure too. The error is built from it first, and only then is
    // it destroyed; on success Adopt takes it over instead.
    kit::Error e = ErrorFromDriver(err, &reply);
    bson_destroy(&reply);
    return e;
  }
  return Document::Adopt(&reply);
}

kit::Status Client::Find(std::string_view db, std::string_view coll, const Document& filter,
                         const FindOptions& opts, const DocumentFn& each) const {
  if (auto st = CheckNamespace(db, coll); !st.ok()) return st;
  // Only options that were set are sent. A limit or time of zero or less is left out and so means
  // no limit, rather than being passed on.
  Document find_opts;
  if (!opts.projection.empty()) find_opts.Append("projection", opts.projection);
  if (!opts.sort.empty()) find_opts.Append("sort", opts.sort);
  if (opts.limit > 0) find_opts.Append("limit", opts.limit);
  if (opts.max_time > kit::Duration::zero()) {
    find_opts.Append("maxTimeMS", static_cast<int64_t>(Millis(opts.max_time)));
  }
  return WithCursor(
      db, coll,
      [&](mongoc_collection_t* c) {
        return mongoc_collection_find_with_opts(c, filter.bson(), find_opts.bson(), nullptr);
      },
      each);
}

kit::Result<Document> Client::FindOne(std::string_view db, std::string_view coll,
                                      const Document& filter, const FindOptions& opts) const {
  // The caller's limit is replaced by 1; projection, sort and time limit are kept.
  FindOptions one{opts.projection, opts.sort, 1, opts.max_time};
  std::optional<Document> found;
  kit::Status st = Find(db, coll, filter, one, [&](const DocView& doc) {
    // Copied because the view ends with the cursor, which is destroyed before Find returns.
    found = doc.Copy();
    return false;
  });
  if (!st.ok()) return st.error();
  // An empty result is an error with its own code, so a caller can tell a missing document from a
  // failed query.
  if (!found) return MakeError(std::string(kNoDocumentsText), kCodeNoDocuments);
  return std::move(*found);
}

kit::Result<std::vector<std::string>> Client::ListDatabaseNames(const Document& opts) const {
  Lease lease(pool_);
  if (lease.get() == nullptr) return lease.Timeout();
  bson_error_t err;
  char** names = mongoc_client_get_database_names_with_opts(lease.get(), opts.bson(), &err);
  std::vector<std::string> out;
  if (auto st = StringList(names, err, &out); !st.ok()) return st.error();
  return out;
}

kit::Result<std::vector<std::string>> Client::ListCollectionNames(std::string_view db,
                                                                  const Document& filter) const {
  if (!ValidDatabaseName(db)) {
    return MakeError(fmt::format("error getting database {}", db), kCodeInvalidArgument);
  }
  Document opts;
  // An empty filter is left out, which lists all collections.
  if (!filter.empty()) opts.Append("filter", filter);
  Lease lease(pool_);
  if (lease.get() == nullptr) return lease.Timeout();
  std::string d(db);
  std::unique_ptr<mongoc_database_t, DatabaseDeleter> database(
      mongoc_client_get_database(lease.get(), d.c_str()));
  bson_error_t err;
  char** names = mongoc_database_get_collection_names_with_opts(database.get(), opts.bson(), &err);
  std::vector<std::string> out;
  if (auto st = StringList(names, err, &out); !st.ok()) return st.error();
  return out;
}

// Works like Find, with the index list in place of a query: the same name check, one document for
// each index, and the same way for the callback to stop. A zero or negative max_time sends no
// limit.
kit::Status Client::ListIndexes(std::string_view db, std::string_view coll, kit::Duration max_time,
                                const DocumentFn& each) const {
  if (auto st = CheckNamespace(db, coll); !st.ok()) return st;
  Document opts;
  if (max_time > kit::Duration::zero()) {
    opts.Append("maxTimeMS", static_cast<int64_t>(Millis(max_time)));
  }
  return WithCursor(
      db, coll,
      [&](mongoc_collection_t* c) {
        return mongoc_collection_find_indexes_with_opts(c, opts.bson());
      },
      each);
}

}  // namespace tq::cmd
