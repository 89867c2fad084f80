#include "runtime/tags/tags.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "foundation/log/log.h"
#include "kit/redact.h"
#include "kit/task.h"
#include "transport/api/request.h"

namespace tq::tags {
namespace {

bool Allowed(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
         c == ',' || c == ':' || c == '_' || c == '#' || c == '-';
}

bool InRange(std::string_view s, size_t i, unsigned char lo, unsigned char hi) {
  if (i >= s.size()) return false;
  const auto c = static_cast<unsigned char>(s[i]);
  return c >= lo && c <= hi;
}

// The length of the UTF-8 character at s[i], or 1 for a byte that starts no valid one (as a
// decoder that reads such a byte as one replacement character).
size_t CharLen(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return InRange(s, i + 1, 0x80, 0xBF) ? 2 : 1;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return InRange(s, i + 1, lo, hi) && InRange(s, i + 2, 0x80, 0xBF) ? 3 : 1;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return InRange(s, i + 1, lo, hi) && InRange(s, i + 2, 0x80, 0xBF) &&
                   InRange(s, i + 3, 0x80, 0xBF)
               ? 4
               : 1;
  }
  return 1;
}

std::string Scrub(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (Allowed(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      out.push_back('_');
      i += CharLen(s, i);
    }
  }
  return out;
}

bool SameTags(const std::vector<api::Tag>& now, const std::vector<api::Tag>& before) {
  if (now.size() != before.size()) return false;
  for (const api::Tag& t : now) {
    auto same = [&t](const api::Tag& b) { return b.Key == t.Key && b.Value == t.Value; };
    if (std::find_if(before.begin(), before.end(), same) == before.end()) return false;
  }
  return true;
}

}  // namespace

std::vector<api::Tag> Clean(const std::vector<api::Tag>& tags) {
  std::map<std::string, std::string> kept;
  for (const api::Tag& t : tags) {
    std::string key = Scrub(t.Key);
    if (key.empty()) continue;
    std::string value = Scrub(t.Value);
    auto [it, added] = kept.try_emplace(std::move(key), value);
    if (!added && value >= it->second) it->second = std::move(value);
  }
  std::vector<api::Tag> out;
  out.reserve(kept.size());
  for (auto& [key, value] : kept) out.push_back(api::Tag{key, std::move(value)});
  return out;
}

namespace {

template <class Mask>
std::string ListText(const std::vector<api::Tag>& tags, Mask mask) {
  std::string out = "[";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ' ';
    out += '{' + mask(tags[i].Key) + ' ' + mask(tags[i].Value) + '}';
  }
  return out + "]";
}

}  // namespace

std::string TagsText(const std::vector<api::Tag>& tags) {
  return ListText(tags, kit::MaskUrlPasswords);
}

std::string CleanedTagsText(const std::vector<api::Tag>& tags) {
  // Cleaning made a URL's "//" and '@' into '_': where a '_' stood for another character, this
  // hides more than the password, never less.
  return ListText(
      tags, [](std::string_view cleaned) { return kit::MaskUrlPassword(cleaned, "__", '_'); });
}

tagSyncer::tagSyncer(uint64_t host, polytick::Subscriber subs, std::shared_ptr<api::Client> client,
                     std::string mode, kit::Executor* executor)
    : hostID(host),
      subs(std::move(subs)),
      apiClient(std::move(client)),
      tagsSyncMode(std::move(mode)),
      executor_(executor) {}

std::shared_ptr<PayloadChan> tagSyncer::AddSource(std::string name) {
  auto ch = std::make_shared<PayloadChan>(1);
  std::lock_guard<std::mutex> l(mu);
  if (auto it = sources.find(name); it != sources.end()) {
    log::Fatalln("tag source", name, "already registered:", it->second);
  }
  sources[name] = true;
  if (executor_ != nullptr) {
    executor_->Spawn("tags.source", runSource(shared_from_this(), name, ch));
  } else {
    kit::Go("tags.source",
            [self = shared_from_this(), name, ch] { kit::BlockOn(runSource(self, name, ch)); });
  }
  return ch;
}

std::map<std::string, bool> tagSyncer::Sources() const {
  std::lock_guard<std::mutex> l(mu);
  return sources;
}

kit::Coro<> tagSyncer::runSource(std::shared_ptr<tagSyncer> self, std::string name,
                                 std::shared_ptr<PayloadChan> ch) {
  while (std::optional<api::TagsPayload> p = co_await kit::Recv(*ch)) {
    // Removals sent by a source are ignored.
    api::TagsPayload cleaned;
    cleaned.Additions = Clean(p->Additions.value_or(std::vector<api::Tag>{}));
    std::lock_guard<std::mutex> l(self->mu);
    self->tags[name] = std::move(cleaned);
  }
  std::lock_guard<std::mutex> l(self->mu);
  auto it = self->tags.find(name);
  if (it != self->tags.end() && it->second.Additions && !it->second.Additions->empty()) {
    self->sources[name] = false;
  } else {
    self->sources.erase(name);
    self->tags.erase(name);
  }
}

kit::Coro<> tagSyncer::syncLoop(std::shared_ptr<tagSyncer> self) {
  polytick::TickChan& ticks = self->subs.C();
  while (std::optional<kit::WallTime> tick = co_await kit::Recv(ticks)) self->sync();
  self->subs.Unsubscribe();
}

void tagSyncer::sync() {
  const bool mirror = tagsSyncMode == kMirrorMode;
  std::vector<api::Tag> joined;
  {
    std::lock_guard<std::mutex> l(mu);
    if (tags.empty()) return;
    // In mirror mode every source must have reported, or the service would drop its tags.
    if (mirror && tags.size() != sources.size()) return;
    for (const auto& [name, payload] : tags) {
      if (payload.Additions) {
        joined.insert(joined.end(), payload.Additions->begin(), payload.Additions->end());
      }
    }
  }
  std::vector<api::Tag> merged = Clean(joined);
  if (SameTags(merged, lastSent)) return;

  api::TagsPayload payload;
  payload.Additions = merged;
  if (mirror) payload.Removals = std::vector<std::string>{"*"};
  api::Outcome out = apiClient->Hosts.ModifyTags(hostID, payload);
  // Only an accepted update counts as sent: anything else is tried again on the next tick.
  if (!out.ok()) {
    log::Warnln("can't update tags:", *out.error);
    return;
  }
  if (!api::IsSuccessStatus(out.StatusCode())) {
    log::Warnln("can't update tags: HTTP", out.StatusCode());
    return;
  }
  log::Println("updated tags to", CleanedTagsText(merged));
  lastSent = std::move(merged);
}

std::shared_ptr<Syncer> tagSyncer::start(uint64_t host, polytick::Subscriber subs,
                                         std::shared_ptr<api::Client> client, std::string mode,
                                         kit::Executor* executor) {
  subs.SetPeriod(60, 0);
  subs.C();  // started now, so the first tick comes 60 ticks from here
  auto s = std::make_shared<tagSyncer>(host, std::move(subs), std::move(client), std::move(mode),
                                       executor);
  if (executor != nullptr) {
    executor->Spawn("tags.sync", syncLoop(s));
  } else {
    kit::Go("tags.sync", [s] { kit::BlockOn(syncLoop(s)); });
  }
  return s;
}

std::shared_ptr<Syncer> NewSyncer(uint64_t host, polytick::Subscriber subs,
                                  std::shared_ptr<api::Client> client, std::string mode) {
  return tagSyncer::start(host, std::move(subs), std::move(client), std::move(mode), nullptr);
}

std::shared_ptr<Syncer> NewSyncer(uint64_t host, polytick::Subscriber subs,
                                  std::shared_ptr<api::Client> client, std::string mode,
                                  kit::Executor& executor) {
  return tagSyncer::start(host, std::move(subs), std::move(client), std::move(mode), &executor);
}

}  // namespace tq::tags
