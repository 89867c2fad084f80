// The command connector: the one small object through which every MongoDB collector runs its
// database commands.
//
// A command is an ordered document whose first key is the command name ({"serverStatus": 1});
// it runs on a named database or on the connection's default database, and the reply is
// decoded into a result record the caller supplies (see document.h). On any failure (the
// server's refusal, no reachable server, a time-out) the error is returned unchanged and the
// record is left untouched; a decoding failure is returned as such, the record possibly partly
// filled.
//
// `CommandRunner` is the shape the collectors depend on; `MongoDBConnector` implements it over
// a `Client`, and test doubles may implement it too.
//
// Thread-safety: a connector never changes after it is made and its client is thread-safe, so
// any number of tasks may call it at once without a lock. Each call blocks its caller until the
// driver returns (at most the client's operation time-out).
#ifndef TQ_MONGO_CMD_CONNECTOR_H_
#define TQ_MONGO_CMD_CONNECTOR_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kit/error.h"
#include "mongo/cmd/client.h"
#include "mongo/cmd/document.h"
#include "mongo/cmd/errcodes.h"

namespace tq::cmd {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // The reply of `command` run on database `db`, or the error. `opts` (may be null) pass
  // through to the driver.
  virtual kit::Result<Document> RunCommandReply(std::string_view db, const Document& command,
                                                const Document* opts = nullptr) const = 0;
  // The same on the default database.
  virtual kit::Result<Document> RunCommandDefaultDBReply(const Document& command,
                                                         const Document* opts = nullptr) const = 0;

  // Runs `command` on `db` and decodes the reply into `*result`.
  template <class T>
  kit::Status RunCommand(std::string_view db, const Document& command, T* result,
                         const Document* opts = nullptr) const {
    return Decode(RunCommandReply(db, command, opts), result);
  }
  // Runs `command` on the default database and decodes the reply into `*result`.
  template <class T>
  kit::Status RunCommandDefaultDB(const Document& command, T* result,
                                  const Document* opts = nullptr) const {
    return Decode(RunCommandDefaultDBReply(command, opts), result);
  }

 private:
  template <class T>
  static kit::Status Decode(kit::Result<Document> reply, T* result) {
    if (!reply.ok()) return reply.error();
    if constexpr (std::is_same_v<T, Document>) {
      *result = std::move(reply).value();
      return kit::Ok();
    } else {
      kit::Status st = DecodeBson(reply->view(), result);
      if (!st.ok() && !st.error().code().has_value()) {
        return MakeError(st.error().text(), kCodeDecode);
      }
      return st;
    }
  }
};

class MongoDBConnector final : public CommandRunner {
 public:
  kit::Result<Document> RunCommandReply(std::string_view db, const Document& command,
                                        const Document* opts = nullptr) const override;
  kit::Result<Document> RunCommandDefaultDBReply(const Document& command,
                                                 const Document* opts = nullptr) const override;

  // The connected client (shared, never closed by the connector) and the default database.
  const std::shared_ptr<Client>& client() const { return client_; }
  const std::string& default_db() const { return default_db_; }

 private:
  friend std::optional<MongoDBConnector> NewMongoDBConnector(std::shared_ptr<Client> client,
                                                             std::string default_db);
  MongoDBConnector(std::shared_ptr<Client> client, std::string default_db)
      : client_(std::move(client)), default_db_(std::move(default_db)) {}

  std::shared_ptr<Client> client_;
  std::string default_db_;
};

// A connector over `client` whose default database is `default_db`; none when the client is
// absent or the client cannot address a database of that name (empty included).
std::optional<MongoDBConnector> NewMongoDBConnector(std::shared_ptr<Client> client,
                                                    std::string default_db);

// The process-wide connector: published by the start-up right after connecting, before any
// collector starts, and read by the collectors without a lock. Null until published. A
// connector once published stays valid for the life of the process.
void PublishCommandConnector(MongoDBConnector connector);
const MongoDBConnector* commandConnector();

}  // namespace tq::cmd

#endif  // TQ_MONGO_CMD_CONNECTOR_H_
