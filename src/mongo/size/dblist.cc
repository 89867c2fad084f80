/*
 * Holds the current set of user databases in one process-wide cell and tests names against a fixed
 * exclusion list. A publish swaps in a new immutable set and raises the generation; a reader
 * copies both out together and then works on the set without the lock.
 */
#include "mongo/size/dblist.h"

#include <cctype>
#include <string>

namespace tq::size {
// The result is a view into the caller's characters, so it must not outlive them.
std::string_view TrimDatabaseName(std::string_view s) {
  // The cast matters: std::isspace is undefined for negative char values.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

const DatabaseSet& excludedDatabases() {
  static const DatabaseSet kExcluded = {"", "admin", "config", "local", "system"};
  return kExcluded;
}

bool IsExcludedDatabase(std::string_view name) {
  std::string lower(TrimDatabaseName(name));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return excludedDatabases().contains(lower);
}

DatabaseListCell::DatabaseListCell() : names_(std::make_shared<const DatabaseSet>()) {}

int64_t DatabaseListCell::Publish(DatabaseSet names) {
  // Built before the lock is taken, so readers do not wait for the allocation.
  auto published = std::make_shared<const DatabaseSet>(std::move(names));
  std::lock_guard<std::mutex> l(mu_);
  names_ = std::move(published);
  return ++generation_;
}

DatabaseList DatabaseListCell::Get() const {
  std::lock_guard<std::mutex> l(mu_);
  return {generation_, names_};
}

DatabaseListCell& databaseListCell() {
  static DatabaseListCell* cell = new DatabaseListCell();  // never destroyed: read at exit
  return *cell;
}

std::pair<int64_t, std::shared_ptr<const DatabaseSet>> GetDatabaseNames() {
  DatabaseList l = databaseListCell().Get();
  return {l.generation, std::move(l.names)};
}

}  // namespace tq::size
