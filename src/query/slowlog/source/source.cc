#include "query/slowlog/source/source.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "foundation/log/log.h"
#include "foundation/telemetry/sample.h"
#include "foundation/ts/ts.h"
#include "kit/gotext.h"
#include "kit/task.h"
#include "query/aggregate/minute.h"
#include "query/iso8601/iso8601.h"
#include "query/parsebson/mongodigest.h"
#include "query/samplestats/querylog.h"
#include "transport/hostvars/hostvars.h"

namespace tq::slowlog {
namespace {

using std::chrono::milliseconds;

constexpr kit::Duration kEmptyPause = milliseconds(250);
constexpr kit::Duration kErrorPause = std::chrono::seconds(10);
constexpr double kNewShareNs = 210'000'000;

// The command, built once.
const cmd::Document& GetLogCommand() {
  static const cmd::Document* doc = new cmd::Document(cmd::Document().Append("getLog", "global"));
  return *doc;
}

// An event as the source hands it on: the parser's record, shared and unchanged, with the zone
// its line's time stamp was written in and, for the aggregation's copy, the database in normal
// form. The record's texts (sample text included) are shared, not copied or rendered.
class LogEvent final : public query::QueryEvent,
                       public query::QueryEventWithPlan,
                       public samplestats::EventWithZone {
 public:
  LogEvent(std::shared_ptr<const query::QueryEvent> ev, samplestats::Zone zone)
      : ev_(std::move(ev)),
        plan_(dynamic_cast<const query::QueryEventWithPlan*>(ev_.get())),
        zone_(std::move(zone)) {}
  LogEvent(std::shared_ptr<const query::QueryEvent> ev, samplestats::Zone zone,
           std::string database)
      : LogEvent(std::move(ev), std::move(zone)) {
    database_ = std::move(database);
    own_database_ = true;
  }

  std::string_view Action() const override { return ev_->Action(); }
  uint64_t AffectedRows() const override { return ev_->AffectedRows(); }
  std::string_view ApplicationName() const override { return ev_->ApplicationName(); }
  bool BadIndexFlag() const override { return ev_->BadIndexFlag(); }
  std::string_view ConnectionId() const override { return ev_->ConnectionId(); }
  std::string_view Database() const override {
    return own_database_ ? std::string_view(database_) : ev_->Database();
  }
  std::string_view Digest() const override { return ev_->Digest(); }
  bool DigestIsTruncated() const override { return ev_->DigestIsTruncated(); }
  kit::Duration Duration() const override { return ev_->Duration(); }
  std::string_view Error() const override { return ev_->Error(); }
  uint64_t ExaminedRows() const override { return ev_->ExaminedRows(); }
  bool IsBlacklisted() const override { return ev_->IsBlacklisted(); }
  bool IsCursorOp() const override { return ev_->IsCursorOp(); }
  kit::Duration LockTime() const override { return ev_->LockTime(); }
  bool NoIndexFlag() const override { return ev_->NoIndexFlag(); }
  std::string_view Origin() const override { return ev_->Origin(); }
  uint64_t QueryID() const override { return ev_->QueryID(); }
  uint64_t SentRows() const override { return ev_->SentRows(); }
  bool SlowQueryFlag() const override { return ev_->SlowQueryFlag(); }
  const std::vector<digest::Tag>& Tags() const override { return ev_->Tags(); }
  std::string_view Text() const override { return ev_->Text(); }
  std::string_view TextEmptyReason() const override { return ev_->TextEmptyReason(); }
  bool TextIsEmpty() const override { return ev_->TextIsEmpty(); }
  kit::WallTime Timestamp() const override { return ev_->Timestamp(); }
  std::string_view User() const override { return ev_->User(); }
  std::string_view Verb() const override { return ev_->Verb(); }
  uint32_t Warnings() const override { return ev_->Warnings(); }

  std::string_view Plan() const override {
    return plan_ != nullptr ? plan_->Plan() : std::string_view();
  }
  samplestats::Zone TimestampZone() const override { return zone_; }

 private:
  std::shared_ptr<const query::QueryEvent> ev_;
  const query::QueryEventWithPlan* plan_;  // ev_ as one, or null
  samplestats::Zone zone_;
  std::string database_;
  bool own_database_ = false;  // database_ replaces the record's
};

// The zone of a line's time stamp as the parser read it: a JSON-form line gives its offset
// only, a text-form line also the zone's name as written ("+0100"; "UTC" when it names none).
// UTC when the line gives no time stamp.
samplestats::Zone LineZone(std::string_view line, const LineResult& r) {
  if (r.time_stamp.empty()) return {};
  const iso8601::Location& loc = r.zone;
  // Offsets are not range-checked by the parser; one beyond a day is not a zone.
  if (loc.offset_seconds <= -86400 || loc.offset_seconds >= 86400) return {};
  samplestats::Zone z;
  z.offset_seconds = static_cast<int>(loc.offset_seconds);
  if (!line.starts_with('{')) z.name = loc.name;
  return z;
}

std::pair<std::string, bool> HostVar(const HostVarReader& reader, std::string_view name) {
  return reader ? reader(name) : sendstuff::GetHostVar(name);
}

// Waits `d` on the clock; false when `stop` closed first.
bool Pause(kit::Duration d, kit::Clock& clock, kit::Signal* stop) {
  if (stop == nullptr) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> l(mu);
    clock.WaitUntil(l, cv, clock.After(d), [] { return false; });
    return true;
  }
  return !stop->WaitFor(d, clock);
}

// The self-telemetry on each tick of `ticks`: nothing while no line was fetched since the last
// sample, else one sample of the six counters (kind 'g'), each swapped with 0.
void ReportCounters(polytick::TickChan& ticks, aggregate::SampleChan& out, const Source& src) {
  SourceCounters& c = *src.counters;
  const std::string head = "agents." + src.self_prefix + ".slowlog.";
  while (std::optional<kit::WallTime> t = ticks.Recv()) {
    const uint64_t fetched = c.fetched_lines.exchange(0);
    if (fetched == 0) continue;
    telemetry::Sample s = telemetry::NewSample(src.host_id, ts::FromTime(*t));
    const std::pair<const char*, uint64_t> points[] = {
        {"fetched_lines", fetched},
        {"new_lines", c.new_lines.exchange(0)},
        {"parsed_queries", c.parsed_queries.exchange(0)},
        {"truncated_digests", c.parsers.truncated_digests.exchange(0)},
        {"truncated_durations", c.parsers.truncated_durations.exchange(0)},
        {"token_durations", c.parsers.token_durations.exchange(0)},
    };
    for (const auto& [name, value] : points) {
      s.Add(head + name + ".tput", static_cast<double>(value), telemetry::kGauge);
    }
    out.Send(std::move(s));
  }
}

}  // namespace

LastSeen& ProcessLastSeen() {
  static LastSeen* seen = new LastSeen();
  return *seen;
}

std::function<void(aggregate::EventChan&)> StandardSampleStage(
    std::shared_ptr<digestqueue::DigestQueue> queue, samplestats::SampleChan* samples,
    samplestats::Settings settings, kit::Clock* clock) {
  return [queue = std::move(queue), samples, settings = std::move(settings),
          clock](aggregate::EventChan& events) {
    samplestats::SampleStats(events, queue.get(), samples, nullptr, /*truncated_digest=*/true,
                             settings, *clock);
  };
}

SourceCounters& ProcessCounters() {
  static SourceCounters* c = new SourceCounters();
  return *c;
}

kit::Duration PauseAfter(const FetchCounts& c) {
  if (c.fetched == 0) return kEmptyPause;
  const double share = static_cast<double>(c.fresh) / static_cast<double>(c.fetched);
  return kEmptyPause + kit::Duration(static_cast<int64_t>(share * -kNewShareNs));
}

kit::Result<FetchCounts> fetchLogLines(aggregate::EventChan& to_aggregation,
                                       aggregate::EventChan& to_samples, const Source& src,
                                       const LineReader& read, kit::Signal* stop) {
  kit::Result<cmd::Document> reply = src.connector->RunCommandDefaultDBReply(GetLogCommand());
  if (!reply.ok()) return kit::Error("getLog failed: " + reply.error().text());

  FetchCounts c;
  src.last_seen->BeginBatch();
  // A reply without a "log" list holds no lines; an item that is not text is fetched and
  // skipped.
  const cmd::DocView view = reply->view();
  std::optional<cmd::Value> log = view.Get("log");
  // The end of the reply: the bytes after a line up to there belong to the reply, so the parser
  // may read a line where it stands when enough of them follow it.
  const char* const reply_begin = reinterpret_cast<const char*>(view.data());
  const char* const reply_end = reply_begin + view.size();
  bson_iter_t item;
  if (log && log->IsArray() && bson_iter_recurse(&log->iter(), &item)) {
    while (bson_iter_next(&item)) {
      ++c.fetched;
      if (bson_iter_type(&item) != BSON_TYPE_UTF8) {
        if (c.fresh > 0) ++c.fresh;
        continue;
      }
      uint32_t len = 0;
      const char* text = bson_iter_utf8(&item, &len);
      const size_t readable =
          text >= reply_begin && text <= reply_end && len <= static_cast<size_t>(reply_end - text)
              ? static_cast<size_t>(reply_end - text)
              : len;
      LineResult r = read(std::string_view(text, len), readable, *src.last_seen);
      if (r.is_new || c.fresh > 0) ++c.fresh;
      if (!r.event) continue;
      samplestats::Zone zone = LineZone(std::string_view(text, len), r);
      std::shared_ptr<const query::QueryEvent> ev = std::move(r.event);
      const std::string_view db = ev->Database();
      std::string digested =
          src.digest_database ? src.digest_database(db) : mongodigest::DigestString(db);
      to_aggregation.Send(std::make_shared<LogEvent>(ev, zone, std::move(digested)));
      to_samples.TrySend(std::make_shared<LogEvent>(std::move(ev), std::move(zone)));
      ++c.events;
    }
  }
  src.last_seen->EndBatch();
  Pause(PauseAfter(c), *src.clock, stop);
  return c;
}

void waitForConfigVars(polytick::TickChan& ticks, const HostVarReader& host_var) {
  for (int i = 0; i < 6; ++i) {
    if (!ticks.Recv()) return;
    if (i == 5) return;
    if (HostVar(host_var, "profiler_sample_rate").second &&
        HostVar(host_var, "opts_parsed_config").second) {
      return;
    }
  }
}

void checkSlowlogConfig(polytick::TickChan& ticks, const HostVarReader& host_var) {
  waitForConfigVars(ticks, host_var);
  auto [global, has_global] = HostVar(host_var, "opts_parsed_systemLog_verbosity");
  if (!has_global) global = "0";
  struct Component {
    const char* name;
    const char* var;
    const char* required;
  };
  static constexpr Component kComponents[] = {
      {"command", "opts_parsed_systemLog_component_command_verbosity", "1"},
      {"network", "opts_parsed_systemLog_component_network_verbosity", "2"},
      {"accessControl", "opts_parsed_systemLog_component_accessControl_verbosity", "1"},
      {"write", "opts_parsed_systemLog_component_write_verbosity", "1"},
  };
  std::vector<std::string> problems;
  for (const Component& c : kComponents) {
    auto [value, found] = HostVar(host_var, c.var);
    if (!found) value = global;
    if (value < std::string_view(c.required)) {
      problems.push_back(fmt::format("{} verbosity is {}, slowlog requires {}", c.name,
                                     kit::Quote(value), kit::Quote(c.required)));
    }
  }
  if (problems.empty()) return;
  const std::string rate = HostVar(host_var, "profiler_sample_rate").first;
  const std::string slow_ms = HostVar(host_var, "profiler_slow_query_ms").first;
  if (rate == "1" && slow_ms == "0") return;
  log::Warnln("GetSlowlogQueryMetrics: MISCONFIGURED, slow log requires one of-");
  log::Warnf(
      "  operationProfiling:  slowOpThresholdMs={} (expected 0) ; slowOpSampleRate={} "
      "(expected 1)",
      slow_ms, rate);
  for (const std::string& p : problems) log::Warnf("  systemLog:  {}", p);
}

void GetSlowlogQueryMetrics(aggregate::SampleChan& metric_out, polytick::Ticker& ticker,
                            aggregate::QueryTagChan* tags, checkin::State& state,
                            const Source& src) {
  log::Println("GetSlowlogQueryMetrics started");
  const std::string name = state.Name();
  polytick::Subscriber sub = ticker.Subscribe(name);
  polytick::TickChan& ticks = sub.C();
  checkSlowlogConfig(ticks, src.host_var);

  aggregate::EventChan to_aggregation(aggregate::kEventChanCapacity);
  aggregate::EventChan to_samples(aggregate::kEventChanCapacity);
  polytick::Subscriber telemetry_sub = ticker.Subscribe(name + "_t");

  // The wind-down, on every way out (a panic included): the event channels closed, the three
  // companion tasks awaited in order, the exit logged, the subscription removed. The
  // self-telemetry task ends when its subscription closes, which the ticker's stop does; its
  // subscription is closed here too, so that a run ended otherwise (a panic, or its name taken
  // over) does not wait for ever.
  struct WindDown {
    aggregate::EventChan& to_aggregation;
    aggregate::EventChan& to_samples;
    polytick::Subscriber& telemetry_sub;
    polytick::Subscriber& sub;
    kit::Task aggregation, samples, telemetry;
    ~WindDown() {
      to_aggregation.Close();
      to_samples.Close();
      if (aggregation.Joinable()) aggregation.Join();
      if (samples.Joinable()) samples.Join();
      telemetry_sub.Nuke();
      if (telemetry.Joinable()) telemetry.Join();
      log::Println("GetSlowlogQueryMetrics exiting");
      sub.Unsubscribe();
    }
  } wind_down{to_aggregation, to_samples, telemetry_sub, sub, {}, {}, {}};

  // The aggregation ends when the ticker stops, maybe in the middle of a batch: the rest of the
  // channel is drained, so that the batch never waits for room that does not come.
  wind_down.aggregation = kit::Go(name + "_m", [&, name] {
    aggregate::SampleMetricsWithMinuteTimer(to_aggregation, metric_out,
                                            ticker.Subscribe(name + "_m"), src.minute, *src.clock,
                                            tags, src.api, &state, src.aggregation);
    while (to_aggregation.Recv()) {
    }
  });
  wind_down.samples = kit::Go(name + "_samples", [&] {
    if (src.sample_stage) {
      src.sample_stage(to_samples);
    } else {
      while (to_samples.Recv()) {
      }
    }
  });
  wind_down.telemetry = kit::Go(name + "_t", [&] {
    ReportCounters(telemetry_sub.C(), metric_out, src);
    telemetry_sub.Unsubscribe();
  });

  // The line parsers keep their buffers from batch to batch of the run.
  std::unique_ptr<LineParser> parser;
  LineReader read = src.parse;
  if (!read) {
    parser = std::make_unique<LineParser>(*src.tracker, src.counters->parsers);
    read = [&parser](std::string_view line, size_t readable, LastSeen& seen) {
      return parser->ParseLogLine(line, seen, readable);
    };
  }

  SourceCounters& counters = *src.counters;
  kit::WallTime tick;
  while (true) {
    const kit::RecvStatus st = ticks.TryRecv(&tick);
    if (st == kit::RecvStatus::kClosed) break;
    if (st == kit::RecvStatus::kValue) continue;
    kit::Result<FetchCounts> r =
        fetchLogLines(to_aggregation, to_samples, src, read, &ticker.StopCh());
    if (!r.ok()) {
      state.Error("");
      log::Warnln(r.error().text());
      Pause(kErrorPause, *src.clock, &ticker.StopCh());
      continue;
    }
    state.Ok();
    if (r->fetched > 0) {
      // The fetched count goes last: the reporter samples only once it is non-zero, and so
      // never sends the fetched lines of a batch without that batch's other counts.
      counters.new_lines += r->fresh;
      counters.parsed_queries += r->events;
      counters.fetched_lines += r->fetched;
    }
  }
}

}  // namespace tq::slowlog
