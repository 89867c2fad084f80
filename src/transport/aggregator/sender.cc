#include "transport/aggregator/sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <source_location>
#include <string>
#include <unordered_set>
#include <utility>

#include "foundation/log/log.h"
#include "kit/exit.h"
#include "kit/gotext.h"
#include "kit/panic.h"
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

std::string SelfName(std::string_view agent_name) {
  return agent_name.empty() ? std::string() : SelfMetricName(agent_name);
}

void AddSelfMetric(telemetry::Sample& sample, const std::string& self_name) {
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

  // Writes one datagram and counts it. A failed write, or one that sent fewer bytes (with the
  // error `short_error(sent)`), counts as a write error, keeps its error and returns false.
  template <class ShortError>
  bool Write(Client& client, std::string_view bytes, const ShortError& short_error) {
    bytes_ += static_cast<int64_t>(bytes.size());
    ++writes_;
    WriteResult r = client.Write(bytes);
    if (r.status.ok() && r.n >= bytes.size()) return true;
    ++write_errors_;
    last_error_ = r.status.ok() ? kit::Error(short_error(r.n)) : r.status.error();
    return false;
  }

  // A point left out: kept as the last error, and logged once per name and period.
  void Dropped(const std::string& name, kit::Error error, std::string_view why) {
    last_error_ = std::move(error);
    if (drops_logged_.size() < kDropsLoggedPerPeriod && drops_logged_.insert(name).second) {
      log::Warnf("{}: dropping metric {}: {}", sender_, kit::Quote(name), why);
    }
  }

  // Prints the statistics line and starts the counts afresh.
  void Report(LineLogger* logger, const std::string& addr, bool exiting) {
    if (logger != nullptr) {
      logger->Print(fmt::format(
          "{}({}){}: cntMetrics={}  cntBytes={}  cntWrites={}  cntWriteErrors={} (last error: {})",
          sender_, addr, exiting ? " (exiting)" : "", metrics_, bytes_, writes_, write_errors_,
          last_error_ ? last_error_->text() : std::string("<nil>")));
    }
    metrics_ = bytes_ = writes_ = write_errors_ = 0;
    last_error_.reset();
    drops_logged_.clear();
  }

 private:
  std::string_view sender_;
  int64_t metrics_ = 0;
  int64_t bytes_ = 0;
  int64_t writes_ = 0;
  int64_t write_errors_ = 0;
  std::optional<kit::Error> last_error_;
  std::unordered_set<std::string> drops_logged_;
};

// Encodes samples into binary datagrams and writes them.
class GobWriter : public DatagramSink {
 public:
  GobWriter(Client& client, size_t capacity, Stats& stats)
      : client_(client), encoder_(capacity), capacity_(capacity), stats_(stats) {}

  void Send(const telemetry::Sample& sample) { encoder_.Encode(sample, *this); }

  void OnDatagram(std::string_view bytes, size_t points) override {
    stats_.Count(points);
    const bool ok = stats_.Write(client_, bytes, [&](size_t sent) {
      return fmt::format("error sending gob ({} obs {} bytes) to aggregator: sent {} bytes", points,
                         bytes.size(), sent);
    });
    if (!ok) client_.Reset();
  }

  void OnDropped(const telemetry::Specimen& point) override {
    const std::string why =
        point.Name.size() > kMaxNameLength
            ? fmt::format("a name of {} bytes is longer than the {} bytes a datagram can carry",
                          point.Name.size(), kMaxNameLength)
            : fmt::format("a name of {} bytes does not fit in a datagram of {} bytes",
                          point.Name.size(), capacity_);
    stats_.Dropped(point.Name, kit::Error("encodeObservationsBinbuf returned 0"), why);
  }

 private:
  Client& client_;
  BinaryEncoder encoder_;
  size_t capacity_;
  Stats& stats_;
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

// The loop of the unpaced senders: each sample is written as it arrives.
template <class Writer>
void RunUnpaced(Writer& writer, Stats& stats, Client& client, SampleChan& input,
                std::string_view agent_name, LineLogger* logger, const SenderSettings& settings) {
  kit::Clock& clock = ClockOf(settings);
  const std::string self = SelfName(agent_name);
  kit::Instant stats_at = clock.Monotonic() + settings.stats_period;
  telemetry::Sample sample;
  for (;;) {
    const kit::Instant now = clock.Monotonic();
    if (now >= stats_at) {
      stats.Report(logger, client.Addr(), false);
      stats_at = NextAfter(stats_at, now, settings.stats_period);
    }
    if (settings.before_wait) settings.before_wait();
    const kit::RecvStatus got = input.RecvUntil(stats_at, &sample, clock);
    if (got == kit::RecvStatus::kClosed) break;
    if (got != kit::RecvStatus::kValue) continue;
    AddSelfMetric(sample, self);
    writer.Send(sample);
  }
  stats.Report(logger, client.Addr(), true);
}

ClientPtr MakeClient(std::string_view address, LineLogger* logger) {
  auto client = NewClient("auto", address);
  if (!client.ok()) {
    if (logger != nullptr) {
      logger->Fatal(
          fmt::format("unable to create client for {} : {}", address, client.error().text()));
    }
    throw kit::Panic("unable to create client");
  }
  return std::move(*client);
}

}  // namespace

LineLogger& ProcessLineWriter() {
  static ProcessWriter* writer = new ProcessWriter();  // never destroyed: used until the end
  return *writer;
}

void RunPacketSender(Client& client, SampleChan& input, std::string_view agent_name,
                     LineLogger* logger, const SenderSettings& settings) {
  kit::Clock& clock = ClockOf(settings);
  Stats stats("sendGobsToAggregatorPacket");
  GobWriter writer(client, kPacketDatagramSize, stats);
  const std::string self = SelfName(agent_name);
  kit::Instant stats_at = clock.Monotonic() + settings.stats_period;

  // Senders of several agents started together should not tick in step.
  std::mt19937_64 rng(static_cast<uint64_t>(clock.Now().time_since_epoch().count()));
  std::uniform_int_distribution<int64_t> spread(0, kPacingTick.count() - 1);
  clock.Sleep(std::chrono::nanoseconds(spread(rng)));
  kit::Instant tick_at = clock.Monotonic() + kPacingTick;

  Pacer pacer([&writer](telemetry::Sample& s) { writer.Send(s); });
  telemetry::Sample sample;
  for (;;) {
    const kit::Instant now = clock.Monotonic();
    if (now >= tick_at) {
      pacer.OnTick(clock.Now());
      tick_at = NextAfter(tick_at, now, kPacingTick);
    }
    if (now >= stats_at) {
      stats.Report(logger, client.Addr(), false);
      stats_at = NextAfter(stats_at, now, settings.stats_period);
    }
    if (settings.before_wait) settings.before_wait();
    const kit::RecvStatus got = input.RecvUntil(std::min(tick_at, stats_at), &sample, clock);
    if (got == kit::RecvStatus::kClosed) break;
    if (got != kit::RecvStatus::kValue) continue;
    AddSelfMetric(sample, self);
    pacer.OnSample(std::move(sample), clock.Now());
    sample = telemetry::Sample();
  }
  pacer.ReleaseAll();
  stats.Report(logger, client.Addr(), true);
}

void RunStreamSender(Client& client, SampleChan& input, std::string_view agent_name,
                     LineLogger* logger, const SenderSettings& settings) {
  Stats stats("sendGobsToAggregatorStream");
  GobWriter writer(client, kStreamDatagramSize, stats);
  RunUnpaced(writer, stats, client, input, agent_name, logger, settings);
}

void RunTextSender(Client& client, SampleChan& input, std::string_view agent_name,
                   LineLogger* logger, const SenderSettings& settings) {
  Stats stats("SendToAggregator");
  TextWriter writer(client, stats);
  RunUnpaced(writer, stats, client, input, agent_name, logger, settings);
}

void SendGobsToAggregator(SampleChan& input, DoneChan* done, std::string_view address,
                          std::string_view agent_name, LineLogger* logger,
                          const SenderSettings& settings) {
  ClientPtr client = MakeClient(address, logger);
  if (client->IsPacketOriented()) {
    RunPacketSender(*client, input, agent_name, logger, settings);
  } else {
    RunStreamSender(*client, input, agent_name, logger, settings);
  }
  (void)client->Close();
  if (done != nullptr) done->Send(1);
}

void SendToAggregator(SampleChan& input, DoneChan* done, std::string_view address,
                      std::string_view agent_name, LineLogger* logger,
                      const SenderSettings& settings) {
  ClientPtr client = MakeClient(address, logger);
  if (!client->IsPacketOriented()) throw kit::Panic("plain over unix socket not yet supported");
  RunTextSender(*client, input, agent_name, logger, settings);
  (void)client->Close();
  if (done != nullptr) done->Send(1);
}

}  // namespace tq::aggregator
