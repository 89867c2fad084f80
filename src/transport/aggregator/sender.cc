#include "transport/aggregator/sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <source_location>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/config/config.h"
#include "foundation/log/log.h"
#include "foundation/telemetry/lasting_names.h"
#include "kit/blocking.h"
#include "kit/exit.h"
#include "kit/gotext.h"
#include "kit/panic.h"
#include "kit/redact.h"
#include "transport/aggregator/encode.h"
#include "transport/aggregator/pacer.h"

namespace tq::aggregator {
namespace {

// Distinct dropped names logged per statistics period; later ones only show as the last error.
constexpr size_t kDropsLoggedPerPeriod = 64;

class ProcessWriter : public LineLogger {
 public:
  void Print(std::string_view line) override { log::Output(line, std::source_location::current()); }
  [[noreturn]] void Fatal(std::string_view line) override {
    log::Output(line, std::source_location::current());
    kit::Exit(1);
  }
};

kit::Clock& ClockOf(const SenderSettings& settings) {
  return settings.clock != nullptr ? *settings.clock : kit::RealClock();
}

// The next firing of a periodic timer that last fired (or started) at `at`, after `now`;
// firings missed meanwhile are skipped, so the timer keeps its phase.
kit::Instant NextAfter(kit::Instant at, kit::Instant now, std::chrono::nanoseconds period) {
  at += period;
  if (at <= now) at += ((now - at) / period + 1) * period;
  return at;
}

// The self metric's name, kept for the rest of the program: every sample adds it.
telemetry::MetricName SelfName(std::string_view agent_name) {
  if (agent_name.empty()) return {};
  static auto* names = new telemetry::LastingNames(16);
  return names->Get(SelfMetricName(agent_name));
}

void AddSelfMetric(telemetry::Sample& sample, const telemetry::MetricName& self_name) {
  const size_t points = sample.GetNumMetrics();
  if (self_name.empty() || points == 0) return;
  sample.Add(self_name, static_cast<double>(points), telemetry::kCount);
}

// A sender's statistics since its last statistics line.
class Stats {
 public:
  explicit Stats(std::string_view sender) : sender_(sender) {}

  // Observations encoded.
  void Count(size_t points) { metrics_ += static_cast<int64_t>(points); }

  // Counts one datagram of `size` bytes written with outcome `r`. A failed write, or one that
  // sent fewer bytes (with the error `short_error(sent)`), counts as a write error, keeps its
  // error and returns false.
  template <class ShortError>
  bool Written(size_t size, const WriteResult& r, const ShortError& short_error) {
    bytes_ += static_cast<int64_t>(size);
    ++writes_;
    if (r.status.ok() && r.n >= size) return true;
    ++write_errors_;
    last_error_ = r.status.ok() ? kit::Error(short_error(r.n)) : r.status.error();
    return false;
  }

  // Writes one datagram and counts it as Written does.
  template <class ShortError>
  bool Write(Client& client, std::string_view bytes, const ShortError& short_error) {
    return Written(bytes.size(), client.Write(bytes), short_error);
  }

  // A point left out: kept as the last error, and logged once per name and period.
  void Dropped(std::string_view name, kit::Error error, std::string_view why) {
    last_error_ = std::move(error);
    if (drops_logged_.size() < kDropsLoggedPerPeriod &&
        drops_logged_.insert(std::string(name)).second) {
      log::Warnf("{}: dropping metric {}: {}", sender_, kit::Quote(name), why);
    }
  }

  // A sample of `points` points dropped unsent because more than `bound` points waited.
  void DroppedWaiting(int64_t points, size_t bound) {
    if (dropped_samples_ == 0) {
      log::Warnf("{}: more than {} points waiting to be sent: dropping the oldest samples", sender_,
                 bound);
    }
    ++dropped_samples_;
    dropped_points_ += points;
  }

  // Prints the statistics line and starts the counts afresh.
  void Report(LineLogger* logger, const std::string& addr, bool exiting) {
    if (logger != nullptr) {
      logger->Print(fmt::format(
          "{}({}){}: cntMetrics={}  cntBytes={}  cntWrites={}  cntWriteErrors={} (last error: {})",
          sender_, addr, exiting ? " (exiting)" : "", metrics_, bytes_, writes_, write_errors_,
          last_error_ ? last_error_->text() : std::string("<nil>")));
    }
    if (dropped_samples_ > 0) {
      log::Warnf("{}({}): samples dropped unsent: {} ({} points)", sender_, addr, dropped_samples_,
                 dropped_points_);
    }
    metrics_ = bytes_ = writes_ = write_errors_ = dropped_samples_ = dropped_points_ = 0;
    last_error_.reset();
    drops_logged_.clear();
  }

 private:
  std::string_view sender_;
  int64_t metrics_ = 0;
  int64_t bytes_ = 0;
  int64_t writes_ = 0;
  int64_t write_errors_ = 0;
  int64_t dropped_samples_ = 0;
  int64_t dropped_points_ = 0;
  std::optional<kit::Error> last_error_;
  std::unordered_set<std::string> drops_logged_;
};

// The samples a sender has read from its input ahead of the one it is handing on, oldest first.
// Each weighs its points plus one. The collectors send the samples of one tick together, in any
// order and of any size, so the bound never sets them against one another: the samples stamped
// with the second of the newest one are always kept, and the others, oldest first, only go while
// the weight exceeds the larger of the bound and twice the heaviest second waiting. So samples
// go only once more than two ticks' worth piles up, and what waits stays within that size.
class Backlog {
 public:
  Backlog(size_t max_points, Stats& stats) : max_points_(max_points), stats_(stats) {}

  bool empty() const { return samples_.empty(); }

  // Takes every sample waiting in `input`, without waiting.
  void TakeWaiting(SampleChan& input) {
    telemetry::Sample sample;
    while (input.TryRecv(&sample) == kit::RecvStatus::kValue) Push(std::move(sample));
  }

  // REQUIRES: !empty().
  telemetry::Sample Pop() {
    telemetry::Sample sample = std::move(samples_.front());
    samples_.pop_front();
    weight_ -= Weight(sample);
    return sample;
  }

 private:
  static size_t Weight(const telemetry::Sample& sample) { return sample.GetNumMetrics() + 1; }

  void Push(telemetry::Sample sample) {
    weight_ += Weight(sample);
    samples_.push_back(std::move(sample));
    if (weight_ <= max_points_) return;
    const size_t limit = std::max(max_points_, 2 * HeaviestSecond());
    const ts::Ts newest = samples_.back().Timestamp;
    for (auto it = samples_.begin(); weight_ > limit && it != samples_.end();) {
      if (it->Timestamp == newest) {
        ++it;
        continue;
      }
      weight_ -= Weight(*it);
      stats_.DroppedWaiting(static_cast<int64_t>(it->GetNumMetrics()), max_points_);
      it = samples_.erase(it);
    }
  }

  // The weight of the samples of the second that weighs most.
  size_t HeaviestSecond() {
    seconds_.clear();
    for (const telemetry::Sample& s : samples_) {
      // Searched from the newest second: samples mostly come in the order of their seconds.
      auto it = seconds_.rbegin();
      while (it != seconds_.rend() && it->first != s.Timestamp) ++it;
      if (it == seconds_.rend()) {
        seconds_.emplace_back(s.Timestamp, Weight(s));
      } else {
        it->second += Weight(s);
      }
    }
    size_t heaviest = 0;
    for (const auto& [second, weight] : seconds_) heaviest = std::max(heaviest, weight);
    return heaviest;
  }

  size_t max_points_;
  Stats& stats_;
  std::deque<telemetry::Sample> samples_;
  size_t weight_ = 0;
  std::vector<std::pair<ts::Ts, size_t>> seconds_;  // HeaviestSecond's table, kept for reuse
};

// Encodes samples into binary datagrams and writes them. Datagrams are gathered until Flush,
// which writes them with one WriteBatch: the datagrams of a pacing tick leave together.
class GobWriter : public DatagramSink {
 public:
  GobWriter(Client& client, size_t capacity, Stats& stats)
      : client_(client), encoder_(capacity), capacity_(capacity), stats_(stats) {}

  void Send(const telemetry::Sample& sample) { encoder_.Encode(sample, *this); }

  // Writes the datagrams gathered since the last Flush, in order.
  void Flush() {
    if (pending_.empty()) return;
    views_.clear();
    for (const Pending& p : pending_) views_.emplace_back(arena_.data() + p.offset, p.size);
    results_.assign(pending_.size(), WriteResult{});
    client_.WriteBatch(views_, results_);
    for (size_t i = 0; i < pending_.size(); ++i) {
      const Pending& p = pending_[i];
      const bool ok = stats_.Written(p.size, results_[i], [&](size_t sent) {
        return fmt::format("error sending gob ({} obs {} bytes) to aggregator: sent {} bytes",
                           p.points, p.size, sent);
      });
      if (!ok) client_.Reset();
    }
    pending_.clear();
    arena_.clear();
  }

  void OnDatagram(std::string_view bytes, size_t points) override {
    stats_.Count(points);
    pending_.push_back(Pending{arena_.size(), bytes.size(), points});
    arena_.append(bytes);
    if (pending_.size() >= kMaxPending) Flush();
  }

  void OnDropped(const telemetry::Specimen& point) override {
    Flush();  // so the last error stays the one of whatever happened last
    const std::string why =
        point.Name.size() > kMaxNameLength
            ? fmt::format("a name of {} bytes is longer than the {} bytes a datagram can carry",
                          point.Name.size(), kMaxNameLength)
            : fmt::format("a name of {} bytes does not fit in a datagram of {} bytes",
                          point.Name.size(), capacity_);
    stats_.Dropped(point.Name, kit::Error("encodeObservationsBinbuf returned 0"), why);
  }

 private:
  // Datagrams gathered at most before they are written.
  static constexpr size_t kMaxPending = 256;

  struct Pending {
    size_t offset;  // in arena_
    size_t size;
    size_t points;
  };

  Client& client_;
  BinaryEncoder encoder_;
  size_t capacity_;
  Stats& stats_;
  // The gathered datagrams, back to back, and the buffers of Flush; all kept between flushes.
  std::string arena_;
  std::vector<Pending> pending_;
  std::vector<std::string_view> views_;
  std::vector<WriteResult> results_;
};

// Encodes samples into text datagrams and writes them.
class TextWriter : public DatagramSink {
 public:
  TextWriter(Client& client, Stats& stats) : client_(client), stats_(stats) {}

  void Send(const telemetry::Sample& sample) { encoder_.Encode(sample, *this); }

  void OnDatagram(std::string_view bytes, size_t points) override {
    stats_.Count(points);
    stats_.Write(client_, bytes, [&](size_t sent) {
      return fmt::format("error sending packet ({} bytes) to aggregator: sent {} bytes",
                         bytes.size(), sent);
    });
  }

  // Text datagrams are written as they are made.
  void Flush() {}

  void OnDropped(const telemetry::Specimen& point) override {
    stats_.Dropped(point.Name,
                   kit::Error("metric name " + kit::Quote(point.Name) + " cannot be sent as text"),
                   "an empty name or one holding a blank or line feed cannot be sent as text");
  }

 private:
  Client& client_;
  TextEncoder encoder_;
  Stats& stats_;
};

// Writes one sample out at once.
using WriteFn = std::function<void(const telemetry::Sample&)>;

// The loop of the unpaced senders: each sample is written as it arrives.
kit::Coro<> RunUnpaced(const WriteFn& write, Stats& stats, Client& client, SampleChan& input,
                       std::string agent_name, LineLogger* logger, SenderSettings settings) {
  kit::Clock& clock = ClockOf(settings);
  const telemetry::MetricName self = SelfName(agent_name);
  kit::Instant stats_at = clock.After(settings.stats_period);
  Backlog backlog(settings.max_waiting_points, stats);
  telemetry::Sample sample;
  for (;;) {
    const kit::Instant now = clock.Monotonic();
    if (now >= stats_at) {
      stats.Report(logger, client.Addr(), false);
      stats_at = NextAfter(stats_at, now, settings.stats_period);
    }
    if (backlog.empty()) {
      if (settings.before_wait) settings.before_wait();
      const kit::RecvStatus got = co_await kit::RecvUntil(input, stats_at, &sample, clock);
      if (got == kit::RecvStatus::kClosed) break;
      if (got != kit::RecvStatus::kValue) continue;
    } else {
      sample = backlog.Pop();
    }
    backlog.TakeWaiting(input);
    AddSelfMetric(sample, self);
    write(sample);
  }
  stats.Report(logger, client.Addr(), true);
}

ClientPtr MakeClient(std::string_view address, LineLogger* logger) {
  kit::BlockingRegion region;  // NewClient may look the host name up
  auto client = NewClient("auto", address);
  if (!client.ok()) {
    if (logger != nullptr) {
      logger->Fatal(fmt::format(
          "unable to create client for {} : {}", config::MaskOptionValue("aggr-uri", address),
          kit::MaskText(client.error().text(), address, config::AddressSchemes("aggr-uri"))));
    }
    throw kit::Panic("unable to create client");
  }
  return std::move(*client);
}

kit::Coro<> PacketSender(Client& client, SampleChan& input, std::string agent_name,
                         LineLogger* logger, SenderSettings settings) {
  kit::Clock& clock = ClockOf(settings);
  Stats stats("sendGobsToAggregatorPacket");
  GobWriter writer(client, kPacketDatagramSize, stats);
  const telemetry::MetricName self = SelfName(agent_name);
  kit::Instant stats_at = clock.After(settings.stats_period);

  // Senders of several agents started together should not tick in step.
  std::mt19937_64 rng(static_cast<uint64_t>(clock.Now().time_since_epoch().count()));
  std::uniform_int_distribution<int64_t> spread(0, kPacingTick.count() - 1);
  const std::chrono::nanoseconds delay(spread(rng));
  if (delay > std::chrono::nanoseconds::zero()) {
    co_await kit::SleepUntil(clock.After(delay), clock);
  }
  kit::Instant tick_at = clock.After(kPacingTick);

  Pacer pacer([&writer](telemetry::Sample& s) { writer.Send(s); });
  Backlog backlog(settings.max_waiting_points, stats);
  telemetry::Sample sample;
  for (;;) {
    const kit::Instant now = clock.Monotonic();
    if (now >= tick_at) {
      // A tick while nothing is held changes nothing that is sent: the pacer closes a window
      // it missed at its next event just the same. So the sender sleeps through such ticks,
      // keeping their phase.
      if (pacer.held() > 0) pacer.OnTick(clock.Now());
      tick_at = NextAfter(tick_at, now, kPacingTick);
    }
    writer.Flush();
    if (now >= stats_at) {
      stats.Report(logger, client.Addr(), false);
      stats_at = NextAfter(stats_at, now, settings.stats_period);
    }
    if (backlog.empty()) {
      const bool idle = pacer.held() == 0;
      if (!idle) {
        // Ticks that would let nothing out (those in the first 29 ms of the second the held
        // samples belong to) are slept through as well: the sender wakes at the first tick that
        // may release, in the same phase.
        const kit::WallTime wall = clock.Now();
        const kit::Instant mono = clock.Monotonic();
        while (tick_at > mono && pacer.QuietTick(wall + (tick_at - mono))) tick_at += kPacingTick;
      }
      if (settings.before_wait) settings.before_wait();
      const kit::Instant deadline = idle ? stats_at : std::min(tick_at, stats_at);
      const kit::RecvStatus got = co_await kit::RecvUntil(input, deadline, &sample, clock);
      if (got == kit::RecvStatus::kClosed) break;
      if (got != kit::RecvStatus::kValue) continue;
      if (idle) {
        // The ticks slept through came before this sample: they must not act on it.
        const kit::Instant at = clock.Monotonic();
        if (at >= tick_at) tick_at = NextAfter(tick_at, at, kPacingTick);
      }
    } else {
      sample = backlog.Pop();
    }
    backlog.TakeWaiting(input);
    AddSelfMetric(sample, self);
    pacer.OnSample(std::move(sample), clock.Now());
    sample = telemetry::Sample();
  }
  pacer.ReleaseAll();
  writer.Flush();
  stats.Report(logger, client.Addr(), true);
}

kit::Coro<> StreamSender(Client& client, SampleChan& input, std::string agent_name,
                         LineLogger* logger, SenderSettings settings) {
  Stats stats("sendGobsToAggregatorStream");
  GobWriter writer(client, kStreamDatagramSize, stats);
  const WriteFn write = [&writer](const telemetry::Sample& sample) {
    writer.Send(sample);
    writer.Flush();
  };
  co_await RunUnpaced(write, stats, client, input, std::move(agent_name), logger,
                      std::move(settings));
}

kit::Coro<> TextSender(Client& client, SampleChan& input, std::string agent_name,
                       LineLogger* logger, SenderSettings settings) {
  Stats stats("SendToAggregator");
  TextWriter writer(client, stats);
  const WriteFn write = [&writer](const telemetry::Sample& sample) {
    writer.Send(sample);
    writer.Flush();
  };
  co_await RunUnpaced(write, stats, client, input, std::move(agent_name), logger,
                      std::move(settings));
}

kit::Coro<> GobSender(SampleChan& input, DoneChan* done, std::string address,
                      std::string agent_name, LineLogger* logger, SenderSettings settings) {
  ClientPtr client = MakeClient(address, logger);
  if (client->IsPacketOriented()) {
    co_await PacketSender(*client, input, std::move(agent_name), logger, std::move(settings));
  } else {
    co_await StreamSender(*client, input, std::move(agent_name), logger, std::move(settings));
  }
  (void)client->Close();
  if (done != nullptr) done->Send(1);
}

kit::Coro<> PlainSender(SampleChan& input, DoneChan* done, std::string address,
                        std::string agent_name, LineLogger* logger, SenderSettings settings) {
  ClientPtr client = MakeClient(address, logger);
  if (!client->IsPacketOriented()) throw kit::Panic("plain over unix socket not yet supported");
  co_await TextSender(*client, input, std::move(agent_name), logger, std::move(settings));
  (void)client->Close();
  if (done != nullptr) done->Send(1);
}

}  // namespace

LineLogger& ProcessLineWriter() {
  static ProcessWriter* writer = new ProcessWriter();  // never destroyed: used until the end
  return *writer;
}

void RunPacketSender(Client& client, SampleChan& input, std::string_view agent_name,
                     LineLogger* logger, const SenderSettings& settings) {
  kit::BlockOn(RunPacketSenderTask(client, input, std::string(agent_name), logger, settings));
}

void RunStreamSender(Client& client, SampleChan& input, std::string_view agent_name,
                     LineLogger* logger, const SenderSettings& settings) {
  kit::BlockOn(RunStreamSenderTask(client, input, std::string(agent_name), logger, settings));
}

void RunTextSender(Client& client, SampleChan& input, std::string_view agent_name,
                   LineLogger* logger, const SenderSettings& settings) {
  kit::BlockOn(RunTextSenderTask(client, input, std::string(agent_name), logger, settings));
}

void SendGobsToAggregator(SampleChan& input, DoneChan* done, std::string_view address,
                          std::string_view agent_name, LineLogger* logger,
                          const SenderSettings& settings) {
  kit::BlockOn(SendGobsToAggregatorTask(input, done, std::string(address), std::string(agent_name),
                                        logger, settings));
}

void SendToAggregator(SampleChan& input, DoneChan* done, std::string_view address,
                      std::string_view agent_name, LineLogger* logger,
                      const SenderSettings& settings) {
  kit::BlockOn(SendToAggregatorTask(input, done, std::string(address), std::string(agent_name),
                                    logger, settings));
}

kit::Coro<> RunPacketSenderTask(Client& client, SampleChan& input, std::string agent_name,
                                LineLogger* logger, SenderSettings settings) {
  return PacketSender(client, input, std::move(agent_name), logger, std::move(settings));
}

kit::Coro<> RunStreamSenderTask(Client& client, SampleChan& input, std::string agent_name,
                                LineLogger* logger, SenderSettings settings) {
  return StreamSender(client, input, std::move(agent_name), logger, std::move(settings));
}

kit::Coro<> RunTextSenderTask(Client& client, SampleChan& input, std::string agent_name,
                              LineLogger* logger, SenderSettings settings) {
  return TextSender(client, input, std::move(agent_name), logger, std::move(settings));
}

kit::Coro<> SendGobsToAggregatorTask(SampleChan& input, DoneChan* done, std::string address,
                                     std::string agent_name, LineLogger* logger,
                                     SenderSettings settings) {
  return GobSender(input, done, std::move(address), std::move(agent_name), logger,
                   std::move(settings));
}

kit::Coro<> SendToAggregatorTask(SampleChan& input, DoneChan* done, std::string address,
                                 std::string agent_name, LineLogger* logger,
                                 SenderSettings settings) {
  return PlainSender(input, done, std::move(address), std::move(agent_name), logger,
                     std::move(settings));
}

}  // namespace tq::aggregator
