#include "transport/aggregator/sendtask.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/capture.h"
#include "foundation/log/log.h"
#include "foundation/telemetry/sample.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/executor.h"
#include "kit/signal.h"
#include "kit/task.h"
#include "support/aggregator_listener.h"
#include "support/api_standin.h"
#include "transport/aggregator/client.h"
#include "transport/api/api_testing.h"
#include "transport/api/client.h"
#include "transport/checkin/checkin.h"

namespace tq::aggregator {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::AggregatorListener;
using support::AggregatorPoint;
using support::DatagramFormat;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

constexpr seconds kWait(10);  // only bounds waits for other tasks
constexpr char kUnixAddress[] = "/var/run/tessaloquin/tq-aggregator/ipc.gob";
// Malformed UDP addresses: they fail at once, without asking a name server.
constexpr char kBadPort[] = "127.0.0.1:99999";
// The bracket that opens the IPv6 host is never closed, so no port can be split off.
constexpr char kBadHost[] = "[::1";

// The text of the error NewClient gives for `address`.
std::string ClientError(const std::string& address) {
  // Asking NewClient itself keeps the expected log lines independent of the exact wording of its
  // errors.
  auto client = NewClient("auto", address);
  EXPECT_FALSE(client.ok()) << address;
  // EXPECT_FALSE does not leave the function, so a client that was made after all needs a value of
  // its own here; error() is read only when there is one.
  return client.ok() ? std::string() : client.error().text();
}

// The message of a captured line without the pid ("[INFO] pid[12] text" -> "[INFO] text").
std::string WithoutPid(std::string line) {
  // The space before the tag is part of what is cut, so exactly one stays between the level and
  // the text. A line without this process's tag comes back unchanged.
  const std::string pid = " pid[" + std::to_string(getpid()) + "]";
  if (size_t at = line.find(pid); at != std::string::npos) line.erase(at, pid.size());
  return line;
}

// Catches the log lines at INFO with the time on `clock` (since it was made) at which each one
// was written.
class TimedCapture {
 public:
  struct Line {
    kit::Duration at;
    std::string text;
    // Equality lets whole lines be compared by the matchers, and the stream operator below makes a
    // mismatch readable.
    friend bool operator==(const Line&, const Line&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Line& l) {
      return os << kit::FormatDuration(l.at) << " " << l.text;
    }
  };

  // Members are initialised in the order of their declaration, so the old level and flags are read
  // before the body replaces them. SetOutput installs the new sink and returns the one to put back
  // later.
  explicit TimedCapture(kit::Clock& clock)
      : sink_(std::make_shared<Sink>(clock)),
        saved_level_(log::Level()),
        saved_flags_(log::GetFlags()),
        saved_sink_(log::SetOutput(sink_)) {
    log::SetLevel(log::kInfo);
    log::SetFlags(log::Flags{false, false, false});
  }
  // Output, level and flags belong to the whole process; left changed, they would carry over into
  // the tests that run next.
  ~TimedCapture() {
    log::SetOutput(saved_sink_);
    log::SetLevel(saved_level_);
    log::SetFlags(saved_flags_);
  }

  std::vector<Line> Lines() const {
    // The task under test may be logging at this moment, so the lines are copied out under the
    // lock.
    std::lock_guard<std::mutex> l(sink_->mu);
    return sink_->lines;
  }

 private:
  // Holds the clock by reference, so the clock must outlive the capture; the tests declare the
  // clock first for that reason.
  struct Sink : log::Sink {
    explicit Sink(kit::Clock& c) : clock(c), start(c.Monotonic()) {}
    void WriteLine(std::string_view line) override {
      // Drops one trailing newline, so the expected texts can be written without it.
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      std::lock_guard<std::mutex> l(mu);
      // The time is read on the task that writes the line. Since RunOnFakeClock moves the clock
      // only to the end of a sleep, the result is an exact sum of pauses.
      lines.push_back({clock.Monotonic() - start, WithoutPid(std::string(line))});
    }
    kit::Clock& clock;
    kit::Instant start;
    mutable std::mutex mu;
    std::vector<Line> lines;
  };
  std::shared_ptr<Sink> sink_;
  int saved_level_;
  log::Flags saved_flags_;
  std::shared_ptr<log::Sink> saved_sink_;
};

// Runs `fn` on its own task and, whenever the task sleeps on `clock`, moves the clock on to the
// end of that sleep; returns the sleeps once `fn` has returned.
std::vector<kit::Duration> RunOnFakeClock(kit::FakeClock& clock, const std::function<void()>& fn) {
  // Written by the task and polled by the loop below, hence atomic.
  std::atomic<bool> finished{false};
  kit::Task task = kit::Go("on-fake-clock", [&] {
    fn();
    finished = true;
  });
  std::vector<kit::Duration> sleeps;
  // Measured on the real clock, because the fake one stands still unless this loop moves it and
  // could never end the wait.
  const auto give_up = std::chrono::steady_clock::now() + kWait;
  while (!finished && std::chrono::steady_clock::now() < give_up) {
    // The short time-out brings the loop back to check `finished`: a function that returns without
    // sleeping never shows up as a waiter.
    if (!clock.AwaitWaiters(1, milliseconds(5))) continue;
    const kit::Instant before = clock.Monotonic();
    // A task just woken may still count as waiting: only a move of the clock is a sleep.
    if (clock.AdvanceToNextDeadline() && clock.Monotonic() > before) {
      // Records how far the clock jumped, which is the length of the pause when one task sleeps:
      // from 0.3 s to 0.6 s gives 300 ms.
      sleeps.push_back(clock.Monotonic() - before);
    }
  }
  // Only an EXPECT, since the function returns a value and the task, which refers to locals of
  // this function, still has to be joined.
  EXPECT_TRUE(finished) << "the task did not return";
  task.Join();
  return sleeps;
}

// Waits (in real time) until the listener has counted `n` empty datagrams.
bool WaitForProbes(const AggregatorListener& listener, size_t n) {
  const auto give_up = std::chrono::steady_clock::now() + kWait;
  // A datagram that was written may not have been read by the listener yet, so the count is polled
  // instead of being checked once.
  while (listener.empty_datagrams() < n) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(ChooseAggregatorAddressTest, SkipsUnusableAddressesWithinOneSharedBudget) {
  auto listener = AggregatorListener::Start();
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  const std::string good = (*listener)->addr();

  kit::FakeClock clock;
  TimedCapture capture(clock);
  std::optional<std::string> chosen;
  const std::vector<kit::Duration> sleeps = RunOnFakeClock(clock, [&] {
    // The address after the listener is well formed and would be taken too; it must not appear in
    // the log, which shows that the search stops at the first success.
    chosen =
        ChooseAggregatorAddress({kUnixAddress, kBadPort, kBadHost, good, "127.0.0.1:1"}, clock);
  });
  // The task has been joined by now, so `chosen` can be read without a lock.
  EXPECT_EQ(chosen, good);

  // The unix socket is given up at once; the bad port is retried every 300 ms until the 4 s
  // are over (attempts at 0, 0.3, ..., 4.2 s); the bad host and the listener then get one
  // attempt each, without a pause.
  EXPECT_EQ(sleeps, std::vector<kit::Duration>(14, milliseconds(300)));
  // 14 pauses of 300 ms. The candidates after the bad port are handled without moving the clock,
  // so their lines carry this same time.
  const kit::Duration over = milliseconds(4200);
  EXPECT_THAT(
      capture.Lines(),
      ElementsAre(
          TimedCapture::Line{kit::Duration(0),
                             fmt::format("[INFO] Ignoring aggregator URI {}: socket type not "
                                         "supported by OS",
                                         kUnixAddress)},
          TimedCapture::Line{over, fmt::format("[INFO] Ignoring aggregator URI {}: {}", kBadPort,
                                               ClientError(kBadPort))},
          TimedCapture::Line{over, fmt::format("[INFO] Ignoring aggregator URI {}: {}", kBadHost,
                                               ClientError(kBadHost))},
          TimedCapture::Line{over, "[INFO] Using aggregator URI " + good}));
  // The probe is one empty datagram.
  EXPECT_TRUE(WaitForProbes(**listener, 1));
  // Empty datagrams are counted apart and are not listed here. Waiting for the probe first gives
  // the check its meaning, as the list would also be empty before anything had arrived.
  EXPECT_TRUE((*listener)->Datagrams().empty());
}

// An address with a password, blanks, '/' and all, shows masked, also where the error quotes it.
TEST(ChooseAggregatorAddressTest, PasswordsInAddressesAreMasked) {
  auto listener = AggregatorListener::Start();
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  const std::string good = (*listener)->addr();
  kit::FakeClock clock;
  TimedCapture capture(clock);
  std::optional<std::string> chosen;
  // Retries run on the fake clock; their pauses are not the subject here, so the returned list is
  // dropped.
  RunOnFakeClock(clock, [&] {
    chosen = ChooseAggregatorAddress({"a:AG SS7 x@127.0.0.1:1", "udp://b:CD SS7@127.0.0.1:1",
                                      "udp://c:12/SS7@127.0.0.1:1", good},
                                     clock);
  });
  EXPECT_EQ(chosen, good);
  std::vector<std::string> lines;
  for (const TimedCapture::Line& line : capture.Lines()) lines.push_back(line.text);
  EXPECT_THAT(lines,
              ElementsAre(StartsWith("[INFO] Ignoring aggregator URI a:****@127.0.0.1:1: "),
                          StartsWith("[INFO] Ignoring aggregator URI udp:****@127.0.0.1:1: "),
                          StartsWith("[INFO] Ignoring aggregator URI udp:****@127.0.0.1:1: "),
                          "[INFO] Using aggregator URI " + good));
  // StartsWith leaves the error text unchecked, so each whole line is searched for the piece that
  // all three passwords contain.
  for (const std::string& line : lines) EXPECT_EQ(line.find("SS7"), std::string::npos) << line;
}

// Samples of two hosts, one of them without points (no datagram, no self metric).
std::vector<telemetry::Sample> Samples() {
  telemetry::Sample a = telemetry::NewSample(7, ts::Ts(1000));
  a.Add("mongo.status.connections.current", 12, 'g');
  a.Add("mongo.status.opcounters.query", 345, 'd');
  a.Add("host.queries.q.0123456789abcdef.time", 1500, 't');
  telemetry::Sample b = telemetry::NewSample(8, ts::Ts(1001));
  b.Add("mongo.status.uptime", 99, 'g');
  // The sample without points sits between the two others, so a sender that stopped at it would
  // lose the point of host 8.
  return {a, telemetry::NewSample(7, ts::Ts(1002)), b};
}

TEST(SendToAggregatorTest, SkipsTheUnixSocketAndDrainsToTheListener) {
  constexpr char kSelf[] = "agents.tq_mongo_metrics.metrics_sent.count";
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    auto listener = AggregatorListener::Start();
    ASSERT_TRUE(listener.ok()) << listener.error().text();
    const std::string addr = (*listener)->addr();
    const std::vector<telemetry::Sample> samples = Samples();

    log::ScopedCapture capture(log::kInfo);
    // Has room for every sample, so the sends below do not wait for the task, which may still be
    // choosing its address.
    SampleChan input(samples.size());
    DoneChan done(1);
    kit::Task task = kit::Go("aggregator", [&] {
      SendToAggregator({kUnixAddress, addr}, binary, "tq-mongo-metrics", input, &done);
    });
    for (const auto& s : samples) input.Send(s);
    // Closing the channel is what lets the sender finish; without it the wait for `done` would run
    // into its time limit.
    input.Close();
    int value = 0;
    ASSERT_EQ(done.RecvFor(kWait, &value), kit::RecvStatus::kValue);
    EXPECT_EQ(value, 1);
    // After the join the task can log nothing more, so the lines read further down are complete.
    task.Join();

    std::vector<AggregatorPoint> want;
    for (const auto& s : samples) {
      // Points from text datagrams are expected with timestamp 0, those from binary ones with the
      // timestamp of their sample.
      const uint32_t ts = binary ? s.Timestamp.value() : 0;
      for (const auto& p : s.Points) {
        want.push_back({s.Host, ts, p.Name.str(), p.Value, static_cast<char>(p.Type)});
      }
      // Each sample with points adds one self metric whose value is its number of points, here 3
      // for the first sample and 1 for the last.
      if (!s.Points.empty()) {
        want.push_back({s.Host, ts, kSelf, static_cast<double>(s.Points.size()), 'c'});
      }
    }
    // The done value tells that the sender has finished, not that the listener has read
    // everything, so arrival is awaited separately. The comparison after it ignores order.
    ASSERT_TRUE((*listener)->WaitForPoints(want.size(), kWait));
    EXPECT_THAT((*listener)->Points(), UnorderedElementsAreArray(want));
    const auto datagrams = (*listener)->Datagrams();
    for (const auto& d : datagrams) {
      EXPECT_EQ(d.format, binary ? DatagramFormat::kBinary : DatagramFormat::kText);
      EXPECT_EQ(d.error, "");
    }
    // A count of exactly one also shows that the sample without points caused no empty datagram.
    EXPECT_EQ((*listener)->empty_datagrams(), 1u);  // the probe

    std::vector<std::string> lines;
    for (const std::string& l : capture.Lines()) lines.push_back(WithoutPid(l));
    const std::string sender = binary ? "sendGobsToAggregatorPacket" : "SendToAggregator";
    // The count in the exit line includes the self metrics: 4 points and 2 self metrics make 6.
    // What follows the count is not compared.
    EXPECT_THAT(lines, ElementsAre("[INFO] Ignoring aggregator URI " + std::string(kUnixAddress) +
                                       ": socket type not supported by OS",
                                   "[INFO] Using aggregator URI " + addr,
                                   StartsWith(fmt::format("{}({}) (exiting): cntMetrics={}  ",
                                                          sender, addr, want.size()))));
  }
}

// The whole sender as one coroutine task on an executor: it skips the unix socket, probes the
// listener, sends every point (binary, paced) and puts 1 into the done channel.
TEST(SendToAggregatorTest, SendToAggregatorTaskOnAnExecutorDrainsToTheListener) {
  auto listener = AggregatorListener::Start();
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  const std::string addr = (*listener)->addr();
  const std::vector<telemetry::Sample> samples = Samples();
  SampleChan input(samples.size());
  DoneChan done(1);
  kit::Signal ended;
  std::exception_ptr error;
  // Declared after the channels, the signal and the error, so it is destroyed before them; the
  // coroutine and its callback refer to all of these.
  kit::Executor executor({});
  executor.Spawn("aggregator",
                 SendToAggregatorTask({kUnixAddress, addr}, true, "tq-mongo-metrics", input, &done),
                 [&](std::exception_ptr e) {
                   // Stored before the signal is closed, so the test thread sees the final value
                   // once its wait on `ended` succeeds.
                   error = e;
                   ended.Close();
                 });
  for (const auto& s : samples) input.Send(s);
  input.Close();
  int value = 0;
  ASSERT_EQ(done.RecvFor(kWait, &value), kit::RecvStatus::kValue);
  EXPECT_EQ(value, 1);
  // The done value is sent while the coroutine is still running, so its end has to be awaited on
  // its own before `error` is read.
  ASSERT_TRUE(ended.WaitFor(kWait));
  EXPECT_EQ(error, nullptr);

  std::vector<AggregatorPoint> want;
  for (const auto& s : samples) {
    for (const auto& p : s.Points) {
      want.push_back(
          {s.Host, s.Timestamp.value(), p.Name.str(), p.Value, static_cast<char>(p.Type)});
    }
    if (!s.Points.empty()) {
      want.push_back({s.Host, s.Timestamp.value(), "agents.tq_mongo_metrics.metrics_sent.count",
                      static_cast<double>(s.Points.size()), 'c'});
    }
  }
  ASSERT_TRUE((*listener)->WaitForPoints(want.size(), kWait));
  EXPECT_THAT((*listener)->Points(), UnorderedElementsAreArray(want));
  EXPECT_EQ((*listener)->empty_datagrams(), 1u);  // the probe
}

TEST(SendToAggregatorTest, TheTestSinkAddressIsAccepted) {
  SampleChan input(1);
  // Without a done channel, the join is what tells that the sample has been written.
  kit::Task task = kit::Go(
      "aggregator", [&] { SendToAggregator({"STA_test_dummy"}, false, "", input, nullptr); });
  telemetry::Sample s = telemetry::NewSample(7, ts::Ts(1000));
  s.Add("a.b", 1500, 't');
  input.Send(s);
  input.Close();
  task.Join();
  // The 't' value 1500 is written as a duration in nanoseconds, which gives 1.5us. The probe
  // leaves no trace in the contents.
  EXPECT_EQ(TestSinkContents(), "7 a.b 1.5us t\n");
}

// The task as the service sees it in the check-ins.
class SendToAggregatorCheckinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Check-in state is shared by the whole process, so whatever an earlier test registered is
    // cleared before this one sets up its own.
    checkin::ResetForTesting();
    ASSERT_TRUE(standin_.ok());
    api::SetBaseURL(standin_->api_uri());
    checkin::Setup("tq-mongo-metrics", "1.2.3", "1.2.3 abc", api::NewClient(api::testing::kToken));
  }
  void TearDown() override {
    api::SetBaseURL(std::string(api::kDefaultBaseURL));
    checkin::ResetForTesting();
  }

  // The status of the task in a new check-in.
  std::string StatusInCheckin() {
    // Keeps the log lines of the sending itself out of the test output.
    log::ScopedCapture quiet;
    checkin::Send(42);
    auto reqs = standin_->RequestsTo("POST", "/api/v2/hosts/{host}/agents/{agent}/checkin");
    if (reqs.empty()) return "no check-in";
    const nlohmann::json body = reqs.back().Json();
    for (const auto& t : body["tasks"]) {
      if (t["name"].get<std::string>() == kSendTaskName) return t["status"];
    }
    return "not listed in " + reqs.back().body;
  }

  api::testing::StandinScope standin_{false};
};

TEST_F(SendToAggregatorCheckinTest, ReportsTheTaskUntilItsChannelCloses) {
  SampleChan input(0);  // a send returns once the task took the sample
  DoneChan done(1);
  std::atomic<bool> returned{false};
  kit::Task task = kit::Go("aggregator", [&] {
    SendToAggregator({"STA_test_dummy"}, true, "a", input, &done);
    returned = true;
  });
  input.Send(telemetry::NewSample(1, ts::Ts(1000)));  // the sender runs, so the task registered
  EXPECT_EQ(StatusInCheckin(), "Started");
  int value = 0;
  // Must not wait: while the input is open the sender has not ended, so an empty channel is the
  // expected answer.
  EXPECT_EQ(done.TryRecv(&value), kit::RecvStatus::kEmpty);
  EXPECT_FALSE(returned);

  input.Close();
  ASSERT_EQ(done.RecvFor(kWait, &value), kit::RecvStatus::kValue);
  EXPECT_EQ(value, 1);
  // The exit is reported when the task's guard is destroyed, which comes after the done value;
  // checking the status before the join could still find "Started".
  task.Join();
  EXPECT_EQ(StatusInCheckin(), "ExitedOK");
}

class SendToAggregatorDeathTest : public ::testing::Test {
 protected:
  // In this style the child process starts the test binary afresh instead of continuing from a
  // bare fork, which matters once other threads exist.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SendToAggregatorDeathTest, NoAddressesIsFatal) {
  SampleChan input(1);
  // With an empty list the search loop never runs, so the fatal line comes at once, with no clock
  // needed.
  EXPECT_EXIT(SendToAggregator({}, true, "a", input, nullptr), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] pid\\[[0-9]+\\] No valid aggregator URIs\n$");
}

TEST_F(SendToAggregatorDeathTest, NoUsableAddressIsFatalAfterTheBudget) {
  SampleChan input(1);
  // The pattern expects the candidates in list order and the fatal line at the very end of the
  // child's output. The fake clock spares the child the real pauses spent on the bad port.
  EXPECT_EXIT(
      {
        kit::FakeClock clock;
        // Moves the clock on whenever the task sleeps, until the process ends.
        std::thread([&clock] {
          // Endless and detached because SendToAggregator does not return here, so nothing could
          // join the thread; the end of the process stops it.
          for (;;) {
            if (clock.AwaitWaiters(1)) clock.AdvanceToNextDeadline();
          }
        }).detach();
        SenderSettings settings;
        settings.clock = &clock;
        SendToAggregator({kUnixAddress, kBadPort, kBadHost}, false, "a", input, nullptr, settings);
      },
      ::testing::ExitedWithCode(1),
      fmt::format("Ignoring aggregator URI {}: socket type not supported by OS\n"
                  ".*Ignoring aggregator URI 127\\.0\\.0\\.1:99999: [^\n]+\n"
                  ".*Ignoring aggregator URI \\[::1: [^\n]+\n"
                  ".*\\[FATAL\\] pid\\[[0-9]+\\] No valid aggregator URIs\n$",
                  kUnixAddress));
}

}  // namespace
}  // namespace tq::aggregator
