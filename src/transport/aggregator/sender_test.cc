#include "transport/aggregator/sender.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/log/capture.h"
#include "kit/panic.h"
#include "kit/task.h"
#include "support/aggregator_listener.h"
#include "transport/aggregator/encode.h"

namespace tq::aggregator {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::AggregatorListener;
using support::AggregatorPoint;
using support::DatagramFormat;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr seconds kWait(10);
constexpr uint32_t kStart = 1609459200;  // the fake clock's start

// Collects the statistics lines; Fatal throws so tests can see it.
class RecordingLogger : public LineLogger {
 public:
  struct FatalCalled {
    std::string line;
  };
  void Print(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(line);
  }
  [[noreturn]] void Fatal(std::string_view line) override { throw FatalCalled{std::string(line)}; }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Records writes (with the wall time of the given clock) and fails them on demand.
class FakeClient : public Client {
 public:
  struct Write_ {
    std::string bytes;
    kit::WallTime at;
  };
  explicit FakeClient(kit::Clock* clock = nullptr) : clock_(clock) {}

  std::string Addr() const override { return "fake"; }
  kit::Status Close() override { return kit::Ok(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {
    std::lock_guard<std::mutex> l(mu_);
    ++resets_;
  }
  WriteResult Write(std::string_view data) override {
    std::lock_guard<std::mutex> l(mu_);
    writes_.push_back({std::string(data), clock_ != nullptr ? clock_->Now() : kit::WallTime()});
    if (fail_) return fail_(data);
    return {data.size(), kit::Ok()};
  }

  void FailWith(std::function<WriteResult(std::string_view)> fail) {
    std::lock_guard<std::mutex> l(mu_);
    fail_ = std::move(fail);
  }
  std::vector<Write_> writes() const {
    std::lock_guard<std::mutex> l(mu_);
    return writes_;
  }
  int resets() const {
    std::lock_guard<std::mutex> l(mu_);
    return resets_;
  }

 private:
  kit::Clock* clock_;
  mutable std::mutex mu_;
  std::vector<Write_> writes_;
  std::function<WriteResult(std::string_view)> fail_;
  int resets_ = 0;
};

telemetry::Sample Make(uint64_t host, uint32_t second,
                       std::initializer_list<std::tuple<std::string, double, char>> points) {
  telemetry::Sample s = telemetry::NewSample(host, ts::Ts(second));
  for (const auto& [name, value, kind] : points) s.Add(name, value, static_cast<uint8_t>(kind));
  return s;
}

// A sample of `n` points with names of 40 bytes.
telemetry::Sample Wide(uint64_t host, uint32_t second, int n) {
  telemetry::Sample s = telemetry::NewSample(host, ts::Ts(second));
  for (int i = 0; i < n; ++i) s.Add(fmt::format("wide.metric.{:028d}", i), i * 0.25, 'g');
  return s;
}

using PointKey = std::tuple<uint64_t, std::string>;

// What the listener must get for `samples` with self metric `self` (host and time stamp
// included for binary datagrams).
std::map<PointKey, AggregatorPoint> Expected(const std::vector<telemetry::Sample>& samples,
                                             const std::string& self, bool binary) {
  std::map<PointKey, AggregatorPoint> out;
  for (const auto& s : samples) {
    const uint32_t ts = binary ? s.Timestamp.value() : 0;
    for (const auto& p : s.Points) {
      const std::string name = p.Name.str();
      out[{s.Host, name}] = AggregatorPoint{s.Host, ts, name, p.Value, static_cast<char>(p.Type)};
    }
    if (!s.Points.empty()) {
      out[{s.Host, self}] =
          AggregatorPoint{s.Host, ts, self, static_cast<double>(s.Points.size()), 'c'};
    }
  }
  return out;
}

std::map<PointKey, AggregatorPoint> Received(const AggregatorListener& listener) {
  std::map<PointKey, AggregatorPoint> out;
  for (const auto& p : listener.Points()) {
    EXPECT_TRUE(out.emplace(PointKey{p.host, p.name}, p).second) << "twice: " << p.name;
  }
  return out;
}

// Runs a sender on its own task over `samples`, then closes the input and waits for the done
// value.
template <class Sender>
void RunSender(Sender sender, const std::vector<telemetry::Sample>& samples) {
  SampleChan input(samples.size() + 1);
  DoneChan done(1);
  kit::Task task = kit::Go("sender", [&] { sender(input, &done); });
  for (const auto& s : samples) input.Send(s);
  input.Close();
  int value = 0;
  ASSERT_EQ(done.RecvFor(kWait, &value), kit::RecvStatus::kValue);
  EXPECT_EQ(value, 1);
  task.Join();
}

TEST(SenderRoundTripTest, BinaryDatagramsOverUdp) {
  auto listener = AggregatorListener::Start();
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  const std::vector<telemetry::Sample> samples = {
      Make(7, 1000, {{"a.b", 0.5, 'g'}, {"c.d", 3, 'c'}, {"e.f", 1500, 't'}, {"g.h", -1e21, 'd'}}),
      telemetry::NewSample(7, ts::Ts(1001)),  // no points: no datagram, no self metric
      Wide(8, 2000, 200),
  };
  RecordingLogger logger;
  RunSender(
      [&](SampleChan& in, DoneChan* done) {
        SendGobsToAggregator(in, done, (*listener)->addr(), "My Agent", &logger);
      },
      samples);
  const auto want = Expected(samples, "agents.my_agent.metrics_sent.count", true);
  ASSERT_EQ(want.size(), 206u);
  ASSERT_TRUE((*listener)->WaitForPoints(want.size(), kWait));
  EXPECT_EQ(Received(**listener), want);

  size_t bytes = 0;
  const auto datagrams = (*listener)->Datagrams();
  for (const auto& d : datagrams) {
    EXPECT_EQ(d.format, DatagramFormat::kBinary);
    EXPECT_EQ(d.error, "");
    EXPECT_LE(d.bytes.size(), kPacketDatagramSize);
    bytes += d.bytes.size();
  }
  // 201 records of 50 bytes need at least 21 datagrams of at most 9 records; the first
  // sample fits one.
  EXPECT_GE(datagrams.size(), 1u + 21);
  EXPECT_THAT(logger.lines(),
              ElementsAre(fmt::format("sendGobsToAggregatorPacket({}) (exiting): cntMetrics=206  "
                                      "cntBytes={}  cntWrites={}  cntWriteErrors=0 (last error: "
                                      "<nil>)",
                                      (*listener)->addr(), bytes, datagrams.size())));
}

TEST(SenderRoundTripTest, TextDatagramsOverUdp) {
  auto listener = AggregatorListener::Start();
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  const std::vector<telemetry::Sample> samples = {
      Make(0, 1000, {{"a.b", 0.5, 'g'}, {"c.d", 3, 'c'}, {"e.f", 1500, 't'}, {"g.h", 1e-7, 'd'}}),
      telemetry::NewSample(7, ts::Ts(1001)),
      Wide(8, 2000, 200),
  };
  RecordingLogger logger;
  RunSender(
      [&](SampleChan& in, DoneChan* done) {
        SendToAggregator(in, done, (*listener)->addr(), "My Agent", &logger);
      },
      samples);
  const auto want = Expected(samples, "agents.my_agent.metrics_sent.count", false);
  ASSERT_TRUE((*listener)->WaitForPoints(want.size(), kWait));
  EXPECT_EQ(Received(**listener), want);
  for (const auto& d : (*listener)->Datagrams()) {
    EXPECT_EQ(d.format, DatagramFormat::kText);
    EXPECT_EQ(d.error, "");
    // Cut at 508 bytes or more without a final line feed; a sample's last datagram ends with
    // one. A line here is at most 60 bytes.
    if (d.bytes.back() != '\n') {
      EXPECT_GE(d.bytes.size(), kTextFlushSize);
    }
    EXPECT_LT(d.bytes.size(), kTextFlushSize + 60);
  }
  ASSERT_EQ(logger.lines().size(), 1u);
  EXPECT_THAT(logger.lines()[0],
              HasSubstr(fmt::format("SendToAggregator({}) (exiting): cntMetrics=206  ",
                                    (*listener)->addr())));
}

TEST(SenderRoundTripTest, NamesThatCannotBeSentAreLeftOut) {
  auto listener = AggregatorListener::Start();
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  const std::string huge(483, 'h');       // fits no packet
  const std::string long_name(300, 'l');  // longer than the one-byte length
  telemetry::Sample s =
      Make(3, 1000, {{"ok.one", 1, 'g'}, {"ok.two", 2, 'g'}, {"bad name", 4, 'g'}});
  s.Add(huge, 5, 'g');
  s.Add(long_name, 6, 'g');
  telemetry::Sample again = s;
  again.Timestamp = ts::Ts(1001);
  log::ScopedCapture capture(log::kWarn);
  RecordingLogger logger;
  RunSender(
      [&](SampleChan& in, DoneChan* done) {
        SendGobsToAggregator(in, done, (*listener)->addr(), "", &logger);
      },
      {s, again});
  ASSERT_TRUE((*listener)->WaitForPoints(6, kWait));
  std::vector<std::string> names;
  for (const auto& p : (*listener)->Points()) names.push_back(p.name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("ok.one", "ok.two", "bad name", "ok.one",
                                                     "ok.two", "bad name"));
  // One WARN line per name, not per sample.
  const auto warns = capture.Lines();
  ASSERT_EQ(warns.size(), 2u) << capture.Text();
  EXPECT_THAT(capture.Text(), HasSubstr("dropping metric \"" + huge +
                                        "\": a name of 483 bytes is longer than the 255 bytes a "
                                        "datagram can carry"));
  EXPECT_THAT(capture.Text(),
              HasSubstr("a name of 300 bytes is longer than the 255 bytes a datagram can carry"));
  ASSERT_EQ(logger.lines().size(), 1u);
  EXPECT_THAT(logger.lines()[0], HasSubstr("cntMetrics=6  cntBytes=" /* the others */));
  EXPECT_THAT(logger.lines()[0], HasSubstr("(last error: encodeObservationsBinbuf returned 0)"));

  // In text a blank or line feed would break the line: those names stay out.
  auto text_listener = AggregatorListener::Start();
  ASSERT_TRUE(text_listener.ok());
  capture.Clear();
  RunSender(
      [&](SampleChan& in, DoneChan* done) {
        SendToAggregator(in, done, (*text_listener)->addr(), "", nullptr);
      },
      {s});
  ASSERT_TRUE((*text_listener)->WaitForPoints(4, kWait));
  names.clear();
  for (const auto& p : (*text_listener)->Points()) names.push_back(p.name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("ok.one", "ok.two", huge, long_name));
  EXPECT_THAT(capture.Text(), HasSubstr("dropping metric \"bad name\""));
}

TEST(SenderTest, TextSenderIntoTheTestSink) {
  RunSender(
      [&](SampleChan& in, DoneChan* done) {
        SendToAggregator(in, done, std::string(kTestSinkAddress), "", nullptr);
      },
      {Make(0, 1000, {{"a.b", 0.5, 'g'}}), Make(7, 1000, {{"a.b", 1500, 't'}})});
  EXPECT_EQ(TestSinkContents(), "a.b 0.5 g\n7 a.b 1.5us t\n");
}

TEST(SenderTest, ClientThatCannotBeMade) {
  SampleChan input(1);
  RecordingLogger logger;
  for (bool binary : {true, false}) {
    auto run = [&](LineLogger* l) {
      if (binary) {
        SendGobsToAggregator(input, nullptr, "/run/tq-aggregator/ipc.gob", "a", l);
      } else {
        SendToAggregator(input, nullptr, "/run/tq-aggregator/ipc.gob", "a", l);
      }
    };
    try {
      run(&logger);
      FAIL() << "no fatal line";
    } catch (const RecordingLogger::FatalCalled& f) {
      EXPECT_EQ(f.line,
                "unable to create client for /run/tq-aggregator/ipc.gob : socket type not "
                "supported by OS");
    }
    try {
      run(nullptr);
      FAIL() << "no panic";
    } catch (const kit::Panic& p) {
      EXPECT_EQ(p.text(), "unable to create client");
    }
  }
}

TEST(SenderDeathTest, ProcessLineWriterEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SampleChan input(1);
  EXPECT_EXIT(SendGobsToAggregator(input, nullptr, "/x.sock", "a", &ProcessLineWriter()),
              ::testing::ExitedWithCode(1),
              "unable to create client for /x.sock : socket type not supported by OS");
}

TEST(SenderTest, ProcessLineWriterPrintsWhateverTheLevel) {
  log::ScopedCapture capture(log::kFatal);
  ProcessLineWriter().Print("SendToAggregator(x): cntMetrics=0");
  EXPECT_THAT(capture.Lines(), ElementsAre("SendToAggregator(x): cntMetrics=0"));
}

// Runs a sender loop on a fake clock and lets the test move time one wait at a time.
class FakeTimeSender {
 public:
  FakeTimeSender() : client_(&clock_) {
    settings_.clock = &clock_;
    settings_.before_wait = [this] {
      std::lock_guard<std::mutex> l(mu_);
      ++waits_;
      cv_.notify_all();
    };
  }
  ~FakeTimeSender() { Stop(); }

  template <class Loop>
  void Start(Loop loop, std::string agent_name) {
    task_ = kit::Go("fake-sender", [this, loop, agent_name] {
      loop(client_, input_, agent_name, &logger_, settings_);
    });
  }
  // Does `wake` (which must wake the sender) and waits until it waits again.
  void Step(const std::function<void()>& wake) {
    int before;
    {
      std::lock_guard<std::mutex> l(mu_);
      before = waits_;
    }
    wake();
    std::unique_lock<std::mutex> l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, kWait, [&] { return waits_ > before; }));
    l.unlock();
    ASSERT_TRUE(clock_.AwaitWaiters(1));
  }
  void Send(telemetry::Sample s) {
    Step([&] { input_.Send(std::move(s)); });
  }
  void Advance() {
    Step([&] { ASSERT_TRUE(clock_.AdvanceToNextDeadline()); });
  }
  void Stop() {
    if (!task_.Joinable()) return;
    input_.Close();
    task_.Join();
  }

  kit::FakeClock clock_;
  FakeClient client_;
  RecordingLogger logger_;
  SenderSettings settings_;
  SampleChan input_{100};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waits_ = 0;
  kit::Task task_;
};

TEST(PacketSenderTest, SpreadsABurstOverTheTicksOfTheSecond) {
  FakeTimeSender f;
  f.Start(RunPacketSender, "");
  ASSERT_TRUE(f.clock_.AwaitWaiters(1));  // the random start delay
  f.Advance();
  const kit::Duration delay = f.clock_.Monotonic().time_since_epoch();
  EXPECT_LT(delay, milliseconds(29));
  // Put the wall clock 100 ms into a second: the next tick comes at 129 ms.
  const uint32_t second = kStart + 100;
  f.clock_.SetWall(kit::WallTime(seconds(second)) + milliseconds(100));
  for (int i = 0; i < 20; ++i) f.Send(Make(1, second, {{"id", i, 'g'}}));
  EXPECT_TRUE(f.client_.writes().empty());  // held
  for (int i = 0; i < 4; ++i) f.Advance();
  // Per tick at most cap = 6 samples, within the allowance of the average (100 per second).
  std::map<int, int> per_ms;
  for (const auto& w : f.client_.writes()) {
    per_ms[static_cast<int>((w.at - kit::WallTime(seconds(second))) / milliseconds(1))]++;
  }
  EXPECT_THAT(per_ms, ElementsAre(std::pair(129, 6), std::pair(158, 6), std::pair(187, 6),
                                  std::pair(216, 2)));
  // A sample of an earlier second goes at once; held ones go when the sender stops.
  f.Send(Make(1, second, {{"id", 100, 'g'}}));
  f.Send(Make(1, second - 1, {{"id", 101, 'g'}}));
  EXPECT_EQ(f.client_.writes().size(), 21u);
  f.Stop();
  EXPECT_EQ(f.client_.writes().size(), 22u);
  EXPECT_THAT(f.logger_.lines(),
              ElementsAre("sendGobsToAggregatorPacket(fake) (exiting): cntMetrics=22  "
                          "cntBytes=616  cntWrites=22  cntWriteErrors=0 (last error: <nil>)"));
}

TEST(PacketSenderTest, SleepsThroughTicksWhileNothingIsHeld) {
  FakeTimeSender f;
  f.Start(RunPacketSender, "");
  ASSERT_TRUE(f.clock_.AwaitWaiters(1));
  f.Advance();  // the random start delay
  const kit::Instant start = f.clock_.Monotonic();
  // Idle: the next wake-up is the statistics line, not a tick.
  f.Advance();
  EXPECT_EQ(f.clock_.Monotonic(), kit::Instant(seconds(600)));
  EXPECT_EQ(f.logger_.lines().size(), 1u);
  // Ticks slept through do not act on a sample arriving after them: it waits for the next tick
  // of the same phase (4 ticks after the last one slept through at start + 600 s).
  const kit::Duration since = f.clock_.Monotonic() - start;
  const kit::Duration to_next = milliseconds(29) - since % milliseconds(29);
  const uint32_t second = kStart + 700;
  f.clock_.SetWall(kit::WallTime(seconds(second)) + milliseconds(100));
  f.clock_.Advance(milliseconds(29) * 3);  // wakes nobody
  f.Send(Make(1, second, {{"a", 1, 'g'}}));
  EXPECT_TRUE(f.client_.writes().empty());
  f.Advance();
  const auto writes = f.client_.writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].at - kit::WallTime(seconds(second)), milliseconds(187) + to_next);
  // Once the queue is empty again, the sender sleeps until its next statistics line.
  f.Advance();
  EXPECT_EQ(f.clock_.Monotonic(), kit::Instant(seconds(1200)));
}

// A tick in the first 29 ms of the second whose samples are held lets nothing out, so the
// sender sleeps on to the next tick of the same phase.
TEST(PacketSenderTest, SleepsThroughTicksThatCannotReleaseAnything) {
  FakeTimeSender f;
  f.Start(RunPacketSender, "");
  ASSERT_TRUE(f.clock_.AwaitWaiters(1));
  f.Advance();                         // the random start delay; the first tick is 29 ms on
  f.clock_.Advance(milliseconds(20));  // wakes nobody: the next tick is 9 ms away
  const uint32_t second = kStart + 300;
  f.clock_.SetWall(kit::WallTime(seconds(second)) + milliseconds(1));
  f.Send(Make(1, second, {{"a", 1, 'g'}}));  // held; the next tick falls 10 ms into the second
  EXPECT_TRUE(f.client_.writes().empty());
  f.Advance();  // one wake-up, at the tick 39 ms into the second
  const auto writes = f.client_.writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].at - kit::WallTime(seconds(second)), milliseconds(39));
}

TEST(PacketSenderTest, WriteErrorsAreCountedAndResetTheClient) {
  FakeTimeSender f;
  f.Start(RunPacketSender, "agent");
  ASSERT_TRUE(f.clock_.AwaitWaiters(1));
  f.Advance();
  f.client_.FailWith([](std::string_view) { return WriteResult{0, kit::Error("refused")}; });
  f.Send(Make(1, 1000, {{"a", 1, 'g'}}));
  f.client_.FailWith([](std::string_view) { return WriteResult{10, kit::Ok()}; });
  f.Send(Make(1, 1000, {{"a", 1, 'g'}}));
  EXPECT_EQ(f.client_.resets(), 2);
  f.client_.FailWith(nullptr);
  f.Send(Make(1, 1000, {{"a", 1, 'g'}}));  // the sender goes on
  f.Stop();
  EXPECT_EQ(f.client_.writes().size(), 3u);
  EXPECT_EQ(f.client_.resets(), 2);
  // Each datagram: 16 + (10 + 1) + (10 + 31 for the self metric) = 68 bytes.
  EXPECT_THAT(f.logger_.lines(),
              ElementsAre("sendGobsToAggregatorPacket(fake) (exiting): cntMetrics=6  "
                          "cntBytes=204  cntWrites=3  cntWriteErrors=2 (last error: error "
                          "sending gob (2 obs 68 bytes) to aggregator: sent 10 bytes)"));
}

TEST(TextSenderTest, StatisticsLinesEveryPeriod) {
  FakeTimeSender f;
  f.Start(RunTextSender, "");
  ASSERT_TRUE(f.clock_.AwaitWaiters(1));
  f.Send(Make(0, 1000, {{"a.b", 0.5, 'g'}}));  // "a.b 0.5 g\n": 10 bytes
  f.Advance();                                 // 600 s
  f.client_.FailWith([](std::string_view) { return WriteResult{0, kit::Error("refused")}; });
  f.Send(Make(0, 1000, {{"a.b", 0.5, 'g'}}));
  f.client_.FailWith([](std::string_view d) { return WriteResult{d.size() - 1, kit::Ok()}; });
  f.Send(Make(0, 1000, {{"a.b", 0.5, 'g'}}));
  f.Advance();  // 1200 s
  f.Stop();
  EXPECT_EQ(f.client_.resets(), 0);  // the text sender never resets its client
  EXPECT_THAT(
      f.logger_.lines(),
      ElementsAre("SendToAggregator(fake): cntMetrics=1  cntBytes=10  cntWrites=1  "
                  "cntWriteErrors=0 (last error: <nil>)",
                  "SendToAggregator(fake): cntMetrics=2  cntBytes=20  cntWrites=2  "
                  "cntWriteErrors=2 (last error: error sending packet (10 bytes) to aggregator: "
                  "sent 9 bytes)",
                  "SendToAggregator(fake) (exiting): cntMetrics=0  cntBytes=0  cntWrites=0  "
                  "cntWriteErrors=0 (last error: <nil>)"));
}

TEST(StreamSenderTest, LargerDatagramsUnpaced) {
  FakeTimeSender f;
  f.Start(RunStreamSender, "");
  ASSERT_TRUE(f.clock_.AwaitWaiters(1));
  // Stamped with the current second: a stream sender holds nothing.
  f.Send(Wide(1, kStart, 200));
  f.Stop();
  const auto writes = f.client_.writes();
  ASSERT_EQ(writes.size(), 2u);  // 16 + 200 * 50 bytes: 154 records fit 7735 bytes
  EXPECT_EQ(writes[0].bytes.size(), 16u + 154 * 50);
  auto decoded = support::DecodeBinaryDatagram(writes[1].bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  EXPECT_EQ(decoded->size(), 46u);
  EXPECT_THAT(f.logger_.lines()[0], HasSubstr("sendGobsToAggregatorStream(fake) (exiting)"));
}

// The values of point "a" in the datagrams written, in order.
std::vector<double> ValuesOfA(const std::vector<FakeClient::Write_>& writes) {
  std::vector<double> out;
  for (const auto& w : writes) {
    auto points = support::LooksBinary(w.bytes) ? support::DecodeBinaryDatagram(w.bytes)
                                                : support::DecodeTextDatagram(w.bytes);
    EXPECT_TRUE(points.ok()) << points.error().text();
    if (!points.ok()) continue;
    for (const auto& p : *points) {
      if (p.name == "a") out.push_back(p.value);
    }
  }
  return out;
}

// Three points named a, b and c, all valued `i`, plus `extra` more points, stamped with an
// earlier second than the fake clock's (so the pacer never holds them) unless `second` says
// otherwise.
telemetry::Sample Triple(int i, uint32_t second = 1000, int extra = 0) {
  telemetry::Sample s = Make(1, second, {{"a", i, 'g'}, {"b", i, 'g'}, {"c", i, 'g'}});
  for (int k = 0; k < extra; ++k) s.Add(fmt::format("extra.{}", k), k, 'g');
  return s;
}

// A sender that falls behind drops samples it has read ahead of the one it is handing on only
// when they weigh more than max_waiting_points and twice the heaviest second waiting (a sample
// weighing its points plus one), oldest first and never one of the newest second: the samples of
// one tick all go, whatever their sizes and order. The drops are counted and logged.
TEST(SenderBacklogTest, DropsOnlyWhenSamplesOfSeveralSecondsPileUp) {
  using Loop = void (*)(Client&, SampleChan&, std::string_view, LineLogger*, const SenderSettings&);
  const struct {
    Loop loop;
    const char* sender;
  } senders[] = {
      {RunPacketSender, "sendGobsToAggregatorPacket"},
      {RunStreamSender, "sendGobsToAggregatorStream"},
      {RunTextSender, "SendToAggregator"},
  };
  const int large = 27;  // extra points: a sample of 30 points is above the bound of 10
  const struct {
    const char* name;
    std::vector<telemetry::Sample> waiting;  // found waiting at once, with a bound of 10
    std::vector<double> sent;                // the values of the points named a written
    int64_t points_sent;
    const char* dropped;  // the statistics line's companion; null: nothing dropped
  } cases[] = {
      {"one tick, small, large, small, behind one of the second before: every one",
       {Triple(0, 999), Triple(1, 1000), Triple(2, 1000, large), Triple(3, 1000)},
       {0, 1, 2, 3},
       39,
       nullptr},
      {"one tick, small, small, large: every one",
       {Triple(0, 999), Triple(1, 1000), Triple(2, 1000), Triple(3, 1000, large)},
       {0, 1, 2, 3},
       39,
       nullptr},
      {"one tick, large, small: every one",
       {Triple(0, 999), Triple(1, 1000, large), Triple(2, 1000)},
       {0, 1, 2},
       36,
       nullptr},
      {"small samples of five seconds: the first in hand, the newest two of the rest",
       {Triple(0, 1000), Triple(1, 1001), Triple(2, 1002), Triple(3, 1003), Triple(4, 1004)},
       {0, 3, 4},
       9,
       "samples dropped unsent: 2 (6 points)"},
      {"large samples of five seconds: the first in hand, the rest within twice the largest",
       {Triple(0, 1000, large), Triple(1, 1001, large), Triple(2, 1002, large),
        Triple(3, 1003, large), Triple(4, 1004, large)},
       {0, 3, 4},
       90,
       "samples dropped unsent: 2 (60 points)"},
      {"four ticks of a large and a small sample: the newest two ticks, whole",
       {Triple(0, 999), Triple(1, 1000, large), Triple(2, 1000), Triple(3, 1001, large),
        Triple(4, 1001), Triple(5, 1002, large), Triple(6, 1002), Triple(7, 1003, large),
        Triple(8, 1003)},
       {0, 5, 6, 7, 8},
       69,
       "samples dropped unsent: 4 (66 points)"},
  };
  for (const auto& s : senders) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", s.sender, c.name));
      log::ScopedCapture capture(log::kWarn);
      FakeTimeSender f;
      f.settings_.max_waiting_points = 10;
      for (const auto& sample : c.waiting) f.input_.Send(sample);
      f.Start(s.loop, "");
      if (s.loop == RunPacketSender) {
        ASSERT_TRUE(f.clock_.AwaitWaiters(1));
        f.Advance();  // the random start delay
      }
      f.Stop();
      EXPECT_THAT(ValuesOfA(f.client_.writes()), ::testing::ElementsAreArray(c.sent));
      EXPECT_THAT(f.logger_.lines(),
                  ElementsAre(HasSubstr(fmt::format("cntMetrics={}  ", c.points_sent))));
      if (c.dropped == nullptr) {
        EXPECT_THAT(capture.Lines(), ::testing::IsEmpty());
      } else {
        EXPECT_THAT(capture.Lines(),
                    ElementsAre(HasSubstr(fmt::format("{}: more than 10 points waiting to be sent: "
                                                      "dropping the oldest samples",
                                                      s.sender)),
                                HasSubstr(fmt::format("{}(fake): {}", s.sender, c.dropped))));
      }
    }
  }
}

// What the pacer holds is never dropped to make room for newer samples, however large: a
// sample above the bound held for pacing, then small ones, all leave, paced.
TEST(SenderBacklogTest, SamplesHeldForPacingAreNeverDropped) {
  log::ScopedCapture capture(log::kWarn);
  FakeTimeSender f;
  f.settings_.max_waiting_points = 10;
  f.Start(RunPacketSender, "");
  ASSERT_TRUE(f.clock_.AwaitWaiters(1));
  f.Advance();  // the random start delay
  const uint32_t second = kStart + 100;
  f.clock_.SetWall(kit::WallTime(seconds(second)) + milliseconds(100));
  f.Send(Triple(0, second, 27));                          // 30 points, held
  for (int i = 1; i < 4; ++i) f.Send(Triple(i, second));  // held beside it
  EXPECT_TRUE(f.client_.writes().empty());
  // By the first tick after 725 ms at the latest.
  for (int tick = 0; tick < 64 && ValuesOfA(f.client_.writes()).size() < 4; ++tick) f.Advance();
  EXPECT_THAT(ValuesOfA(f.client_.writes()), ElementsAre(0, 1, 2, 3));
  f.Stop();
  EXPECT_THAT(capture.Lines(), ::testing::IsEmpty());
  EXPECT_THAT(f.logger_.lines(), ElementsAre(HasSubstr("(exiting): cntMetrics=39  ")));
}

// The drop count starts afresh with each statistics line.
TEST(SenderBacklogTest, DropsAreCountedPerStatisticsPeriod) {
  log::ScopedCapture capture(log::kWarn);
  FakeTimeSender f;
  f.settings_.max_waiting_points = 10;
  for (int i = 0; i < 5; ++i) f.input_.Send(Triple(i, 1000 + i));
  f.Start(RunStreamSender, "");
  ASSERT_TRUE(f.clock_.AwaitWaiters(1));
  f.Advance();  // to the statistics line
  f.Send(Triple(5, 1005));
  f.Stop();
  EXPECT_THAT(ValuesOfA(f.client_.writes()), ElementsAre(0, 3, 4, 5));
  EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr("more than 10 points waiting to be sent"),
                                           HasSubstr("samples dropped unsent: 2 (6 points)")));
  EXPECT_THAT(f.logger_.lines(),
              ElementsAre(HasSubstr("cntMetrics=9  "), HasSubstr("(exiting): cntMetrics=3  ")));
}

}  // namespace
}  // namespace tq::aggregator
