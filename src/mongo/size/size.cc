/*
 * Runs size polling as three coroutines joined by one-slot channels: database sets pass from the
 * first to the second, collection sets from the second to the third, and samples leave through the
 * caller's channel. GetTableData clamps the settings, subscribes to the three tickers and starts
 * the stages, which share one pipeline object. When a stage returns, it closes the tick channels
 * and the stop signal, so the others end too; the last one out closes Finished.
 */
#include "mongo/size/size.h"

#include <array>
#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "foundation/config/clamp.h"
#include "foundation/stats/ewma.h"
#include "kit/coro.h"
#include "kit/select.h"
#include "runtime/robust/robust.h"
#include "transport/checkin/checkin.h"

namespace tq::size {
namespace {

constexpr int kStages = 3;

// What the stages share. The closure that runs a stage holds a shared_ptr to it, so it outlives a
// caller that drops its own pointer early.
class pipeline final : public Pipeline {
 public:
  pipeline(std::shared_ptr<SampleChan> samples, bool force, Settings settings,
           std::array<polytick::Subscriber, kStages> subs)
      : samples(std::move(samples)),
        force(force),
        settings(std::move(settings)),
        subs(std::move(subs)) {}

  kit::Signal& Finished() override { return finished; }

  // stopSizeStages: closes every stage's tick channel, so each ends at its next receive, and
  // wakes a stage blocked in a hand-over.
  void StopStages() {
    // Each stage that returns comes through here, so both closes are repeated, up to three times
    // per pipeline.
    for (polytick::Subscriber& s : subs) s.Nuke();
    stopped.Close("stopSizeStages");
  }

  // Sends `v` unless the pipeline is stopped first; false when it was not sent.
  template <class T>
  bool Handover(kit::Chan<T>& ch, T v) {
    // Waits in place, so the calling stage serves no tick or trigger meanwhile. Without the
    // `stopped` case, a full channel whose receiver has ended would block it for good.
    bool sent = false;
    kit::Select().Send(ch, std::move(v), [&] { sent = true; }).Recv(stopped, [] {}).Wait();
    return sent;
  }

  void StageEnded() {
    // fetch_sub returns the value before the decrement: three stages see 3, 2 and 1, and the one
    // that sees 1 is the last.
    if (running.fetch_sub(1) == 1) finished.Close("size stages ended");
  }

  const std::shared_ptr<SampleChan> samples;
  const bool force;
  const Settings settings;
  std::array<polytick::Subscriber, kStages> subs;
  // One slot lets a producer leave a set and go on; the next hand-over waits until the first has
  // been taken.
  kit::Chan<DatabaseSet> databases{1};
  kit::Chan<NamespaceSet> collections{1};
  // `stopped` closes when the first stage returns, `finished` when the last one has.
  kit::Signal stopped;
  kit::Signal finished;
  std::atomic<int> running{kStages};
};

kit::Coro<> genDatabaseList(pipeline& p, polytick::TickChan& ticks) {
  // Lives outside the loop so that the moving average of listing times carries over from tick to
  // tick.
  action::ewmaContext ctx(AbortTimerOptions(p.settings.time_size_abort, "DatabaseNames"),
                          ewma::NewMovingAverage());
  while (std::optional<kit::WallTime> tick = co_await kit::Recv(ticks)) {
    DatabaseSet set;
    if (databaseListTick(ctx, p.settings.server, databaseListCell(), &set) == Step::kStop) {
      co_return;
    }
    // An empty set is not passed on, so the second stage hears nothing from this tick and the loop
    // goes on.
    if (!set.empty() && !p.Handover(p.databases, std::move(set))) co_return;
  }
}

// Works its queue one OnTrigger call at a time by sending itself triggers, and goes back to the
// select between calls, so that a new database set or a closed tick channel can be noticed before
// the queue is empty.
kit::Coro<> genTableList(pipeline& p, polytick::TickChan& ticks) {
  tableListStage stage(p.settings.server, p.settings.get_tables_per_int,
                       p.settings.time_size_abort);
  kit::Chan<bool> trigger(1);
  bool done = false;
  auto retrigger = [&] {
    // This stage is also the trigger's receiver, so a blocking send on a full channel would hang
    // it. TrySend gives up instead, which loses nothing: the trigger already waiting does the same
    // job.
    if (!stage.QueueEmpty()) trigger.TrySend(true);
  };
  while (!done) {
    kit::Select select;
    select
        .Recv(p.databases,
              [&](std::optional<DatabaseSet> set) {
                if (set.has_value()) stage.OnDatabaseSet(*set);
              })
        .Recv(ticks,
              [&](std::optional<kit::WallTime> tick) {
                if (!tick.has_value()) {
                  // The return leaves just the callback; `done` is what ends the outer loop.
                  done = true;
                  return;
                }
                // The collected set goes out before the queue is worked again, so a slow third
                // stage also holds back further listings.
                NamespaceSet set = stage.OnTick();
                if (!set.empty() && !p.Handover(p.collections, std::move(set))) {
                  done = true;
                  return;
                }
                retrigger();
              })
        .Recv(trigger, [&](std::optional<bool>) {
          if (stage.OnTrigger() == Step::kStop) {
            done = true;
            return;
          }
          retrigger();
        });
    co_await kit::Await(select);
  }
}

// Same loop shape as genTableList, but OnTick may yield a sample, and a step can pause the queue
// without ending the stage.
kit::Coro<> genTableData(pipeline& p, polytick::TickChan& ticks) {
  const Settings& s = p.settings;
  tableDataStage stage(s.server, {s.get_table_data_per_int, p.force, s.top_table_limit,
                                  s.top_schema_limit, s.host_id});
  kit::Chan<bool> trigger(1);
  bool done = false;
  auto retrigger = [&] {
    if (!stage.QueueEmpty()) trigger.TrySend(true);
  };
  while (!done) {
    kit::Select select;
    select
        .Recv(p.collections,
              [&](std::optional<NamespaceSet> set) {
                // Taking a set does not itself arm the trigger; that happens on a tick or after a
                // kContinue step.
                if (set.has_value() && stage.OnCollectionSet(*set) == Step::kStop) done = true;
              })
        .Recv(ticks,
              [&](std::optional<kit::WallTime> tick) {
                if (!tick.has_value()) {
                  done = true;
                  return;
                }
                std::optional<telemetry::Sample> sample = stage.OnTick(*tick);
                // Armed before the hand-over, yet the trigger is served only after it, since the
                // stage waits there while the sample channel is full.
                retrigger();
                if (sample.has_value() && !p.Handover(*p.samples, std::move(*sample))) {
                  done = true;
                }
              })
        .Recv(trigger, [&](std::optional<bool>) {
          Step step = stage.OnTrigger();
          if (step == Step::kStop) {
            done = true;
          } else if (step == Step::kContinue) {
            // A step that is neither kStop nor kContinue leaves the trigger unarmed, so the rest
            // of the queue waits for the next tick.
            retrigger();
          }
        });
    co_await kit::Await(select);
  }
}

using StageBody = kit::Coro<> (*)(pipeline&, polytick::TickChan&);

// The stage wrapper: check-in under the subscription's name, the stage, then unsubscribe, stop
// the other stages and report "Exited". A panic leaves the subscription for the next run.
kit::Coro<> runStage(std::shared_ptr<pipeline> p, int i, StageBody body) {
  polytick::Subscriber& sub = p->subs[i];
  {
    // The inner block destroys the guard before StageEnded, so this stage's check-in is over
    // before Finished can close. An exception from the body skips the lines after it: `running` is
    // not lowered, and the rerun still counts once.
    checkin::ExitGuard exit(checkin::StartWithTimeout(sub.Name(), kit::Duration::zero()));
    co_await body(*p, sub.C());
    sub.Unsubscribe();
    p->StopStages();
  }
  p->StageEnded();
}

}  // namespace

void ClampSettings(Settings& s) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // With the largest int64 as upper bound just the lower one can bite: 0 and -5 both become 1.
  config::ClampOption<int64_t>("get-tables-per-int", s.get_tables_per_int, 1, kMax);
  config::ClampOption<int64_t>("get-table-data-per-int", s.get_table_data_per_int, 1, kMax);
}

kit::Result<SizeTickers> NewSizeTickers(kit::Duration get_databases_int,
                                        kit::Duration get_tables_int, kit::Clock& clock) {
  constexpr kit::Duration kMax = kit::Duration::max();
  // Clamped before the ticker is made, so 0 s or -3 ms turns into 1 s instead of reaching
  // polytick::New.
  config::ClampOption<kit::Duration>("get-databases-int", get_databases_int, kMinSizeTickerPeriod,
                                     kMax);
  config::ClampOption<kit::Duration>("get-tables-int", get_tables_int, kMinSizeTickerPeriod, kMax);
  auto databases = polytick::New(get_databases_int, kSizeTickerOffset, clock);
  if (!databases.ok()) return databases.error();
  auto tables = polytick::New(get_tables_int, kSizeTickerOffset, clock);
  if (!tables.ok()) return tables.error();
  return SizeTickers{std::move(databases).value(), std::move(tables).value()};
}

std::shared_ptr<Pipeline> GetTableData(std::shared_ptr<SampleChan> samples, bool force,
                                       polytick::Ticker& databaseListTicker,
                                       polytick::Ticker& tableListTicker,
                                       polytick::Ticker& agentTicker, Settings settings,
                                       kit::Executor* executor) {
  // Must come before the move below, as the pipeline keeps its settings const.
  ClampSettings(settings);
  // All three subscriptions exist before a stage starts, so one that ends at once can still close
  // the others' tick channels.
  auto p = std::make_shared<pipeline>(
      std::move(samples), force, std::move(settings),
      std::array<polytick::Subscriber, kStages>{databaseListTicker.Subscribe("genDatabaseList"),
                                                tableListTicker.Subscribe("genTableList"),
                                                agentTicker.Subscribe("genTableData")});
  // The order must match the subscriptions above, because `i` indexes both: 1 is genTableList in
  // each.
  constexpr std::array<std::pair<const char*, StageBody>, kStages> kBodies = {
      {{"genDatabaseList", genDatabaseList},
       {"genTableList", genTableList},
       {"genTableData", genTableData}}};
  for (int i = 0; i < kStages; ++i) {
    const auto [name, body] = kBodies[i];
    if (executor != nullptr) {
      // The closure can be called again after a panic: each call makes a new coroutine with fresh
      // stage state, while `p` keeps the channels and subscriptions.
      robust::SpawnRobust(*executor, name, [p, i, body = body] { return runStage(p, i, body); });
    } else {
      robust::GoRobust(name, [p, i, body = body] { kit::BlockOn(runStage(p, i, body)); });
    }
  }
  return p;
}

}  // namespace tq::size
