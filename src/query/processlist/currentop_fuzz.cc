// libFuzzer target of the currentOp reply as the process-list poller reads it: the bytes are
// the reply as the driver hands it over (its framing checked, its contents not), decoded into
// the operations, classified into families (digests queued, connection origins told, long
// runners measured) with and without slow-log mode, and made into the tick's sample. The input
// is copied into a heap block of exactly its size, so that the address sanitizer reports any
// read past it. Checked: every operation is counted once as active, inactive, internal or
// unknown, each active one queues its digest, the origin tracker hears of operations only in
// slow-log mode, and both modes tally the same families.
#include <cstdint>
#include <string>

#include "kit/fuzz.h"
#include "mongo/cmd/document.h"
#include "query/processlist/processlist.h"

namespace {

class CountingQueue final : public tq::processlist::DigestQueue {
 public:
  int QueueQueryDigest(tq::api::Query) override { return ++queued; }
  int queued = 0;
};

class CountingTracker final : public tq::processlist::OriginTracker {
 public:
  void AddConnectionMetaFromProcesslist(int64_t, const std::string&, const std::string&) override {
    ++told;
  }
  int told = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq;
  const tq::fuzz::ExactCopy input(data, size);
  const cmd::DocView reply(input.data(), static_cast<uint32_t>(input.size()));

  processlist::ProcessList list;
  if (!processlist::DecodeBson(reply, &list).ok()) return 0;

  processlist::aggregationsData aggs[2];
  processlist::TickCounts counts[2];
  for (int slow_log = 0; slow_log < 2; ++slow_log) {
    CountingQueue queue;
    CountingTracker tracker;
    processlist::Options options;
    options.host_id = 1;
    options.tracker = &tracker;
    processlist::Classifier classifier(&queue, nullptr, slow_log == 1, std::chrono::seconds(1),
                                       options);
    classifier.Classify(list.InProg, aggs[slow_log], counts[slow_log]);
    const processlist::TickCounts& c = counts[slow_log];
    tq::fuzz::Check(c.inprog == static_cast<int64_t>(list.InProg.size()));
    tq::fuzz::Check(c.active + c.inactive + c.internal + c.unknown == c.inprog);
    tq::fuzz::Check(queue.queued == c.active);
    tq::fuzz::Check(slow_log == 1 || tracker.told == 0);
    (void)processlist::TickSample(1, ts::Ts(1700000000), aggs[slow_log], c);
  }
  tq::fuzz::Check(aggs[0].families.size() == aggs[1].families.size());
  return 0;
}
