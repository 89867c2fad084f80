#include "query/connection/tracker.h"

#include <string>

#include "query/slowlog/scan.h"

namespace tq::connection {
namespace {

// The text before the first `sep` and the text after it, or false without one.
bool Cut(std::string_view s, std::string_view sep, std::string_view& before,
         std::string_view& after) {
  const size_t i = s.find(sep);
  if (i == std::string_view::npos) return false;
  before = s.substr(0, i);
  after = s.substr(i + sep.size());
  return true;
}

}  // namespace

Tracker::Tracker(lru::IdxType capacity) : lru_(capacity) {}

void Tracker::RecordLocked(std::string_view id, const std::string_view* origin,
                           const std::string_view* user) {
  auto it = meta_.find(id);
  if (it == meta_.end()) it = meta_.emplace(std::string(id), OriginAndUser{}).first;
  if (origin != nullptr) it->second.origin.assign(*origin);
  if (user != nullptr) it->second.user.assign(*user);
  auto pushed = lru_.Push(it->first);
  if (pushed.status == lru::kEvicted) {
    if (auto gone = meta_.find(pushed.evicted); gone != meta_.end()) meta_.erase(gone);
  }
}

void Tracker::AddConnectionOrigin(std::string_view message) {
  std::string_view head, tail, remainder, address, rest;
  if (!Cut(message, " (", head, tail)) return;
  if (!Cut(head, "connection accepted from ", tail, remainder)) return;
  if (!Cut(remainder, " ", address, rest)) return;
  if (address.size() < 7 || rest.size() < 2 || rest[0] != '#') return;
  const std::string_view id = rest.substr(1);
  std::lock_guard lock(mu_);
  RecordLocked(id, &address, nullptr);
}

void Tracker::AddConnectionUser(std::string_view id, std::string_view message) {
  auto words = slowlog::ScanWords(message, " Successfully authenticated as principal %s on %s");
  if (!words) return;
  AddConnectionUserCooked(id, (*words)[0]);
}

void Tracker::AddConnectionUserCooked(std::string_view id, std::string_view user) {
  std::lock_guard lock(mu_);
  RecordLocked(id, nullptr, &user);
}

void Tracker::AddConnectionMetaFromProcesslist(int64_t id, std::string_view origin,
                                               std::string_view user) {
  const std::string key = std::to_string(id);
  std::lock_guard lock(mu_);
  RecordLocked(key, &origin, user.empty() ? nullptr : &user);
}

void Tracker::RemoveConnectionData(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = meta_.find(id);
  if (it == meta_.end()) return;
  lru_.Evict(it->first);
  meta_.erase(it);
}

OriginAndUser Tracker::GetConnData(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = meta_.find(id);
  return it == meta_.end() ? OriginAndUser{} : it->second;
}

size_t Tracker::Len() const {
  std::lock_guard lock(mu_);
  return meta_.size();
}

Tracker& ProcessTracker() {
  static Tracker* tracker = new Tracker();  // never destroyed: tasks may use it at exit
  return *tracker;
}

void AddConnectionOrigin(std::string_view message) {
  ProcessTracker().AddConnectionOrigin(message);
}
void AddConnectionUser(std::string_view id, std::string_view message) {
  ProcessTracker().AddConnectionUser(id, message);
}
void AddConnectionUserCooked(std::string_view id, std::string_view user) {
  ProcessTracker().AddConnectionUserCooked(id, user);
}
void AddConnectionMetaFromProcesslist(int64_t id, std::string_view origin, std::string_view user) {
  ProcessTracker().AddConnectionMetaFromProcesslist(id, origin, user);
}
void RemoveConnectionData(std::string_view id) { ProcessTracker().RemoveConnectionData(id); }
OriginAndUser GetConnData(std::string_view id) { return ProcessTracker().GetConnData(id); }

}  // namespace tq::connection
