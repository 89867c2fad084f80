// Query samples on their way to the service: the intake from a sniffer connection into the raw
// sample channel, the rules for sample text, the hand-over of texts to the security gateway,
// and the upload task that posts what survives once per tick.
//
//   Settings s{...};                                   // from the options, at start-up
//   // per sniffer connection (the link's sample collector):
//   CollectQuerySamples(*conn, raw_samples, false, nullptr, s);
//   // one task for the life of the process:
//   SendQuerySamplesToAPI(raw_samples, subscriber->C(), *state, s);
//
// Sample text rules, in order, for each sample the upload task takes:
//   1. `disable_sampling` (and the runtime sample-text flag off): the sample is dropped;
//   2. the pattern filter refuses the text: dropped;
//   3. `disable_sampling_text` (flag off) and the query id not on the allow-list: the text goes,
//      reason "text-disabled";
//   4. an empty text or "/**/": the text goes, reason "text-empty" unless one is already set;
//   5. comment mode: the text becomes its block comments (all of them, or the first match of
//      the comment expression, written as a comment), or goes with reason "comments-empty" or
//      "comments-mismatch";
// and every text rule (3 to 5) clears `Truncated`.
//
// Thread-safety: the settings are fixed before the tasks start and read without locks; the
// intake and the upload task meet only through the sample channel.
#ifndef TQ_RUNTIME_SAMPLES_SAMPLES_H_
#define TQ_RUNTIME_SAMPLES_SAMPLES_H_

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/common/atomicbool.h"
#include "foundation/polytick/ticker.h"
#include "kit/chan.h"
#include "kit/coro.h"
#include "runtime/pattern/pattern.h"
#include "runtime/samples/whitelist.h"
#include "runtime/sniffer/gob_io.h"
#include "transport/api/client.h"
#include "transport/api/records.h"
#include "transport/checkin/checkin.h"
#include "transport/gateway/client.h"

namespace tq::samples {

// The text of a sample stored by the security gateway: this prefix and the gateway's id.
inline constexpr std::string_view kGatewayRefPrefix = "TQSG:";
// The check-in name of the intake.
inline constexpr std::string_view kCollectCheckin = "collectQuerySamples";

using SampleChan = kit::Chan<api::QuerySample>;

// What the intake and the upload read; made once at start-up from the options.
struct Settings {
  bool disable_sampling = false;       // option disable-sampling
  bool disable_sampling_text = false;  // option disable-sampling-text
  // Comment mode: on when option query-comment-pattern is not empty; the pattern compiled, or
  // none for "*" (the whole comments are kept).
  bool comment_mode = false;
  std::shared_ptr<const RE2> comment_regexp;
  // Options query-whitelist-pattern and query-blacklist-pattern.
  pattern::PatternFilter filter;
  // Option sample-text-whitelist; none reads as an empty list.
  std::shared_ptr<const sampleTextWhitelist> text_whitelist;
  // The runtime sample-text flag (switches full sampling on); none reads as false.
  std::shared_ptr<const common::AtomicBool> sample_text;
  // The security-gateway client; present only when option security-gateway is set and
  // sampling and sample text are both on.
  std::shared_ptr<gateway::Client> gateway;
  // The API client the samples are posted with.
  std::shared_ptr<api::Client> api;

  bool SampleTextFlag() const { return sample_text && sample_text->Get(); }
};

// Called with each sample the intake takes, before it is queued.
using SampleCallback = std::function<void(api::QuerySample&)>;

// Reads query samples from a sniffer connection until a read fails (its end included) and
// queues them on `out`: with `block`, waiting for room; without, dropping a sample that finds
// the channel full (one warning per run of drops, "collectQuerySamples: cannot queue sample",
// and the number dropped at INFO when one gets through again). With `disable_sampling` (and
// the flag off) samples are read and dropped. Checks in under "collectQuerySamples": "Started",
// "OK" or "Error" per sample, "Error" for the failed read ("error reading sample:" at WARN),
// then "Exited".
void CollectQuerySamples(sniffer::GobSource& conn, SampleChan& out, bool block,
                         const SampleCallback& callback, const Settings& settings);

// Applies the sample text rules (top of this file) to `sample`; false when it is dropped.
bool ApplySampleRules(api::QuerySample& sample, const Settings& settings);

// Moves the texts, plans and explain errors of `batch` to the security gateway and gives each
// sample whose parts were stored the text "TQSG:<id>". A plan text that is not JSON is stored
// as a JSON string; a plan of another kind is stored as its JSON form. When the gateway fails,
// or does not return one id per sample, logs "SG SaveSamples failed [<sent>/<ids>]: <error>"
// at WARN and the samples stay without the parts that were moved.
void SaveSamplesToGateway(std::vector<api::QuerySample>& batch, gateway::Client& gateway);

// The upload task: on each tick takes every sample waiting in `in` without waiting, applies
// the rules, runs the gateway step (when a gateway is set) and posts the batch to the API in
// one request (check-in "OK", or "Error" and "error sending <n> samples to API: <error>" at
// WARN; a failed batch is not retried). Logs "sent <n> query samples (<b> bundles) to API" at
// INFO once 60 ticks have passed since the last summary, and at the end. Returns when `in` is
// closed ("Samples channel closed, exiting SendQuerySamplesToAPI") or `ticks` is closed, each
// time after one last pass. The caller reports the task's exit to check-in.
void SendQuerySamplesToAPI(SampleChan& in, polytick::TickChan& ticks, checkin::State& state,
                           const Settings& settings);
// The same task as a coroutine (for an executor); the channels and `state` must outlive it.
kit::Coro<> SendQuerySamplesToAPITask(SampleChan& in, polytick::TickChan& ticks,
                                      checkin::State& state, Settings settings);

}  // namespace tq::samples

#endif  // TQ_RUNTIME_SAMPLES_SAMPLES_H_
