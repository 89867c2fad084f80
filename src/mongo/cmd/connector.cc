/*
 * Forwards each command to the shared client, filling in the default database when the caller
 * names none, and holds the process-wide connector pointer. Publishing first stores the connector
 * in a list that is never emptied and then sets the atomic pointer, so a lock-free reader gets
 * null or a fully built object.
 */
#include "mongo/cmd/connector.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace tq::cmd {
namespace {

std::atomic<const MongoDBConnector*> published{nullptr};

// Every connector ever published; kept so a reader holding an earlier one never sees it freed.
std::mutex published_mu;
std::vector<std::unique_ptr<const MongoDBConnector>>& PublishedList() {
  // Allocated once and never deleted, so the connectors also outlive the destruction of statics at
  // exit.
  static auto* list = new std::vector<std::unique_ptr<const MongoDBConnector>>();
  return *list;
}

}  // namespace

kit::Result<Document> MongoDBConnector::RunCommandReply(std::string_view db,
                                                        const Document& command,
                                                        const Document* opts) const {
  return client_->RunCommand(db, command, opts);
}

kit::Result<Document> MongoDBConnector::RunCommandDefaultDBReply(const Document& command,
                                                                 const Document* opts) const {
  return client_->RunCommand(default_db_, command, opts);
}

std::optional<MongoDBConnector> NewMongoDBConnector(std::shared_ptr<Client> client,
                                                    std::string default_db) {
  if (client == nullptr || !Client::ValidDatabaseName(default_db)) return std::nullopt;
  return MongoDBConnector(std::move(client), std::move(default_db));
}

void PublishCommandConnector(MongoDBConnector connector) {
  std::lock_guard<std::mutex> lock(published_mu);
  auto& list = PublishedList();
  list.push_back(std::make_unique<const MongoDBConnector>(std::move(connector)));
  // Pairs with the acquire load in commandConnector(). Growth of the list moves only the owning
  // pointers, so addresses handed out earlier stay valid.
  published.store(list.back().get(), std::memory_order_release);
}

const MongoDBConnector* commandConnector() { return published.load(std::memory_order_acquire); }

}  // namespace tq::cmd
