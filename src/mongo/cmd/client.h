// The MongoDB client: a thread-safe pool of driver connections to one server (or one host
// list), with the settings the agent uses, and the operations the collectors need: commands,
// finds, and the database, collection and index listings.
//
// Every setting goes to the driver through its setters; nothing from the settings is pasted
// into a connection-string text, so a password or user name holding URI punctuation cannot
// change other options. Host names and ports are checked first: a host or port the driver
// cannot take is an error of Client::New, never a crash.
//
// The operation time-out bounds every call: server selection, the wait for a free pooled
// connection and each socket read or write (the connect time-out is the smaller of it and 10 s).
// With no time-out the driver's defaults apply.
//
// The driver's own log lines go to the agent's log (WARN and above as they are, its
// informational lines at DEBUG, its trace lines nowhere). They never carry command bodies.
//
// Thread-safety: a Client is shared (std::shared_ptr) and every method may be called from any
// number of tasks at once; each call borrows one pooled connection for its duration. The last
// owner's release closes the pool (all calls must have returned).
#ifndef TQ_MONGO_CMD_CLIENT_H_
#define TQ_MONGO_CMD_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/clock.h"
#include "kit/error.h"
#include "mongo/cmd/document.h"

struct _mongoc_client_pool_t;
struct _mongoc_collection_t;
struct _mongoc_cursor_t;

namespace tq::cmd {

struct HostPort {
  std::string host;  // name, IPv4 address, or IPv6 address (with or without brackets)
  int port = 27017;  // 1..65535
};

struct TlsSettings {
  bool enabled = false;
  std::string ca_file;        // PEM file of CA certificates; empty: the system's roots
  std::string cert_key_file;  // one PEM file with the client certificate and its key; empty: none
};

struct ClientSettings {
  std::vector<HostPort> hosts;  // at least one
  std::string user;             // empty: no credential at all
  std::string password;
  std::string app_name;               // sent in the handshake; empty: none
  bool direct_connection = false;     // talk to the one given server, never discover others
  int max_pool_size = 0;              // 0: the driver's default
  kit::Duration operation_timeout{};  // 0: the driver's defaults
  TlsSettings tls;
};

struct FindOptions {
  Document projection;       // empty: whole documents
  Document sort;             // empty: natural order
  int64_t limit = 0;         // 0: no limit
  kit::Duration max_time{};  // server-side time limit; 0: none
};

// Calls the function for each document in order; returning false stops the iteration.
using DocumentFn = std::function<bool(const DocView&)>;

// Starts the driver (once per process) and routes its log; Client::New calls it.
void InitDriver();

class Client {
 public:
  // Makes the pool. No network traffic happens here; the first call connects.
  static kit::Result<std::shared_ptr<Client>> New(const ClientSettings& settings);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Whether the driver can address a database of this name: not empty, no NUL, none of
  // / \ . " $ and blank (except the authentication database "$external"), at most 63 bytes.
  static bool ValidDatabaseName(std::string_view name);

  // Runs one command on database `db`; returns the reply, or the error (see errcodes.h).
  // `opts` (may be null) are handed to the driver as they are.
  kit::Result<Document> RunCommand(std::string_view db, const Document& command,
                                   const Document* opts = nullptr) const;

  // Finds documents of db.coll matching `filter`; `each` sees them in order.
  kit::Status Find(std::string_view db, std::string_view coll, const Document& filter,
                   const FindOptions& opts, const DocumentFn& each) const;
  // The first document matching `filter`; the error "no documents in result" when none.
  kit::Result<Document> FindOne(std::string_view db, std::string_view coll, const Document& filter,
                                const FindOptions& opts = {}) const;

  // The names of the databases ({listDatabases: 1, nameOnly: true} plus `opts`, for example
  // {authorizedDatabases: true}).
  kit::Result<std::vector<std::string>> ListDatabaseNames(const Document& opts) const;
  // The names of the collections of `db` that match `filter` (empty: all).
  kit::Result<std::vector<std::string>> ListCollectionNames(std::string_view db,
                                                            const Document& filter) const;
  // The index documents of db.coll, with a server-side time limit (0: none); `each` sees them
  // in order. A failure after some documents were seen is still returned.
  kit::Status ListIndexes(std::string_view db, std::string_view coll, kit::Duration max_time,
                          const DocumentFn& each) const;

 private:
  class Lease;
  explicit Client(_mongoc_client_pool_t* pool) : pool_(pool) {}
  kit::Status CheckNamespace(std::string_view db, std::string_view coll) const;
  // Opens a cursor on db.coll with a borrowed connection and walks it.
  kit::Status WithCursor(std::string_view db, std::string_view coll,
                         const std::function<_mongoc_cursor_t*(_mongoc_collection_t*)>& open,
                         const DocumentFn& each) const;

  _mongoc_client_pool_t* pool_;
};

// A database of a client: what the connection step hands on to the command connector.
struct Database {
  std::shared_ptr<Client> client;
  std::string name;
};

}  // namespace tq::cmd

#endif  // TQ_MONGO_CMD_CLIENT_H_
