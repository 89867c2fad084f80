// Host tag syncer: keeps the service's key/value tags of the host in step with what the agent
// knows.
//
// Parts of the agent that know tags register as named sources and hand in their current tags
// whenever they change; the syncer keeps the latest tags of every source, merges and cleans
// them, and once a minute sends the merged set to the service when it differs from what the
// service last accepted. In "mirror" mode the service is also told to drop every tag the agent
// did not send (removal "*"), and nothing is sent until every open source has reported.
//
//   auto syncer = tags::NewSyncer(host, ticker->Subscribe("TagSyncer"), client, "merge");
//   std::shared_ptr<tags::PayloadChan> ch = syncer->AddSource("HostTags");
//   ch->Send(payload);   // whenever the source's tags change
//   ch->Close();         // no more to say: its tags are kept (dropped when it had none)
//
// An update the service did not accept (an error, or a status other than 2xx) is tried again on
// the next minute, also when the tags did not change.
//
// Thread-safety: AddSource may be called from any task; one mutex guards the sources and their
// tags. The sync loop sends to the service outside the mutex.
#ifndef TQ_RUNTIME_TAGS_TAGS_H_
#define TQ_RUNTIME_TAGS_TAGS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/polytick/ticker.h"
#include "kit/chan.h"
#include "kit/coro.h"
#include "kit/executor.h"
#include "transport/api/client.h"
#include "transport/api/records.h"

namespace tq::tags {

// A source's channel: the sender owns the send side and closes it when it has no more to say.
using PayloadChan = kit::Chan<api::TagsPayload>;

inline constexpr std::string_view kMergeMode = "merge";
inline constexpr std::string_view kMirrorMode = "mirror";

class Syncer {
 public:
  virtual ~Syncer() = default;
  // Registers a source and returns its channel (capacity 1). A name registered before is a
  // fatal error: "tag source <name> already registered: <open>" (the process ends with 1).
  virtual std::shared_ptr<PayloadChan> AddSource(std::string name) = 0;
};

// Cleans a list of tags: each character of a key or value outside [0-9A-Za-z.,:_#-] becomes
// "_" (a multi-byte character, or a byte that starts none, counts as one); tags with an empty
// key are dropped; of tags with the same cleaned key the one with the greatest value (byte
// order) is kept. The result is sorted by key.
std::vector<api::Tag> Clean(const std::vector<api::Tag>& tags);

// The Go-style text of a tag list, as logged: "[{key value} {key2 value2}]", each key and value
// shown as written but for the password of a URL inside it (kit::MaskUrlPasswords).
std::string TagsText(const std::vector<api::Tag>& tags);
// The same of tags as Clean returns them, as the syncer logs what it sent: a URL's password is
// read in the cleaned text, where its "//" and '@' became '_', so "mongodb://mon:pw@db1" sent as
// "mongodb:__mon:pw_db1" shows as "mongodb:__mon:****_db1".
std::string CleanedTagsText(const std::vector<api::Tag>& tags);

class tagSyncer : public Syncer, public std::enable_shared_from_this<tagSyncer> {
 public:
  // `executor` null: each loop on a thread of its own; else as tasks of `executor`, which must
  // outlive them.
  tagSyncer(uint64_t host, polytick::Subscriber subs, std::shared_ptr<api::Client> client,
            std::string mode, kit::Executor* executor = nullptr);

  std::shared_ptr<PayloadChan> AddSource(std::string name) override;

  // Each registered source: true while open, false once closed with its tags kept.
  std::map<std::string, bool> Sources() const;

 private:
  friend std::shared_ptr<Syncer> NewSyncer(uint64_t, polytick::Subscriber,
                                           std::shared_ptr<api::Client>, std::string);
  friend std::shared_ptr<Syncer> NewSyncer(uint64_t, polytick::Subscriber,
                                           std::shared_ptr<api::Client>, std::string,
                                           kit::Executor&);
  // Makes the syncer and starts its sync loop.
  static std::shared_ptr<Syncer> start(uint64_t host, polytick::Subscriber subs,
                                       std::shared_ptr<api::Client> client, std::string mode,
                                       kit::Executor* executor);
  // The loops; `self` keeps the syncer alive while they run.
  static kit::Coro<> runSource(std::shared_ptr<tagSyncer> self, std::string name,
                               std::shared_ptr<PayloadChan> ch);
  static kit::Coro<> syncLoop(std::shared_ptr<tagSyncer> self);
  void sync();

  mutable std::mutex mu;
  std::map<std::string, bool> sources;           // guarded by mu
  std::map<std::string, api::TagsPayload> tags;  // guarded by mu
  const uint64_t hostID;
  polytick::Subscriber subs;
  const std::shared_ptr<api::Client> apiClient;
  const std::string tagsSyncMode;
  std::vector<api::Tag> lastSent;  // owned by the sync loop
  kit::Executor* const executor_;
};

// Makes the syncer and starts its sync loop: `subs` is set to one tick in 60 (offset 0), and
// the loop ends, unsubscribing, when its channel closes. `mode` is "merge" or "mirror". The
// sync loop and each source's loop run on threads of their own.
std::shared_ptr<Syncer> NewSyncer(uint64_t host, polytick::Subscriber subs,
                                  std::shared_ptr<api::Client> client, std::string mode);
// The same with the loops as tasks of `executor`, which must outlive them.
std::shared_ptr<Syncer> NewSyncer(uint64_t host, polytick::Subscriber subs,
                                  std::shared_ptr<api::Client> client, std::string mode,
                                  kit::Executor& executor);

}  // namespace tq::tags

#endif  // TQ_RUNTIME_TAGS_TAGS_H_
