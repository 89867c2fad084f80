#include "runtime/signals/signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/log/log.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/panic.h"
#include "kit/signal.h"
#include "kit/task.h"
#include "runtime/signals/child_testing.h"
#include "runtime/signals/lock.h"
#include "support/api_standin.h"
#include "transport/api/client.h"
#include "transport/xnet/http.h"

namespace tq::signals {
namespace {

using std::chrono::milliseconds;
using support::ApiStandin;
using testing::ChildProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Lines;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kToken[] = "signals-test-token";
constexpr char kProgram[] = "tq-mongo-metrics";
constexpr char kVersion[] = "1.8.438";
constexpr uint64_t kHost = 42;
constexpr char kEventsRoute[] = "/api/v2/events";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Logging to standard error without date and time, so the lines can be compared exactly.
void LogToStderr() {
  log::SetOutput(nullptr);
  log::SetLevel(log::kInfo);
  log::SetFlags(log::Flags{false, false, false});
}

[[noreturn]] void BlockForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The shutdown functions the termination tests hand over, by name.
ShutdownFunc Hook(const std::string& name) {
  if (name == "clean" || name == "dirty") {
    return [clean = name == "clean"](int signal, Progress& progress) {
      log::Println("shutdown hook called on", SignalName(signal));
      progress.Set("agentTicker");
      return clean;
    };
  }
  if (name == "panic") {
    return [](int, Progress&) -> bool { throw kit::Panic("stage refused to stop"); };
  }
  if (name == "hang") {
    return [](int, Progress& progress) -> bool {
      progress.Set("agentTicker");
      progress.Set("handleSamples");
      BlockForever();
    };
  }
  return nullptr;
}

// The child side of the process tests.
//   terminate: the agent's signal handling with the shutdown function TQ_TEST_HOOK, the event
//              going to the API at TQ_TEST_API; then idle until a signal ends the process.
//   lock:      LockInstance in TQ_TEST_LOCK_DIR for host TQ_TEST_HOST; then idle.
TEST(ChildScenario, DISABLED_Run) {
  const std::string scenario = Env(testing::kScenarioVar);
  LogToStderr();
  if (scenario == "terminate") {
    api::SetBaseURL(Env("TQ_TEST_API"));
    auto transport = xnet::Transport::Make({});
    if (!transport.ok()) _exit(98);
    xnet::SetDefaultTransport(*transport);
    std::shared_ptr<api::Client> client = api::NewClient(kToken);
    kit::Go("signals", [client, hook = Hook(Env("TQ_TEST_HOOK"))] {
      HandleStandardSignals(client, kHost, kProgram, kVersion, hook);
    });
    while (!Subscribed()) std::this_thread::sleep_for(milliseconds(1));
    testing::TellReady();
    BlockForever();
  }
  if (scenario == "lock") {
    LockInstance(Env("TQ_TEST_LOCK_DIR"), kProgram, std::stoull(Env("TQ_TEST_HOST")));
    testing::TellReady();
    BlockForever();
  }
  _exit(99);
}

// The last line as the child should log it.
std::string Expected(pid_t pid, const std::string& signal_name, const std::string& tags) {
  return "[INFO] pid[" + std::to_string(pid) + "] tq-mongo-metrics version 1.8.438 exiting on " +
         signal_name + " " + tags;
}

// The last line the child wrote ("" when none).
std::string LastLine(const ChildProcess::Result& r) {
  std::vector<std::string> lines = Lines(r.err);
  return lines.empty() ? "" : lines.back();
}

class TerminationTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // TSan holds a signal that reaches a thread blocked in some system calls until the call
    // returns, so a child may never see the test's signal. The handler's tasks are covered under
    // TSan in process (TerminationHandlerTest, SubscriptionTest).
    GTEST_SKIP() << "signals sent to a child are not delivered reliably under TSan";
#endif
    ApiStandin::Options options;
    options.api_token = kToken;
    auto standin = ApiStandin::Start(std::move(options));
    ASSERT_TRUE(standin.ok()) << standin.error().text();
    standin_ = std::move(*standin);
  }

  // Starts the child with `hook` and waits until its handler is in place.
  std::unique_ptr<ChildProcess> StartAgent(const std::string& hook) {
    auto child = std::make_unique<ChildProcess>(
        "terminate", std::map<std::string, std::string>{{"TQ_TEST_API", standin_->api_uri()},
                                                        {"TQ_TEST_HOOK", hook}});
    EXPECT_TRUE(child->WaitReady()) << "child did not get ready";
    return child;
  }

  // The messages of the shutdown events the stand-in received.
  std::vector<std::string> ShutdownEvents() {
    std::vector<std::string> messages;
    for (const auto& r : standin_->RequestsTo("POST", kEventsRoute)) {
      const nlohmann::json j = r.Json();
      if (j.value("type", "") == "Agent Shutdown") messages.push_back(j.value("message", ""));
    }
    return messages;
  }

  std::unique_ptr<ApiStandin> standin_;
};

TEST_F(TerminationTest, EachTerminationSignalEndsTheProcessWithStatusZeroAndOneLastLine) {
  struct Case {
    int signal;
    std::string hook;
    std::string name;
    std::string tags;
    std::optional<ApiStandin::Reply> event_reply = std::nullopt;  // none: taken
    std::string event_error = "";                                 // the logged failure of the event
  };
  const Case cases[] = {
      {SIGTERM, "clean", "terminated", "[event:sent] [extra:clean]"},
      {SIGHUP, "dirty", "hangup", "[event:sent] [extra:dirty]"},
      {SIGINT, "none", "interrupt", "[event:sent] "},  // no shutdown function: empty extra
      // An event the service refuses, or never answers, was not sent.
      {SIGTERM, "clean", "terminated", "[event:failed] [extra:clean]",
       ApiStandin::Reply::Json(503, R"({"error":"down"})"), "HTTP Status Code: 503"},
      {SIGINT, "none", "interrupt", "[event:failed] ", ApiStandin::Reply::Close(),
       "server closed the connection before replying"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tags);
    standin_->ClearRequests();
    standin_->ClearReplies();
    if (c.event_reply) standin_->SetReply("POST", kEventsRoute, *c.event_reply);
    auto child = StartAgent(c.hook);
    child->Signal(c.signal);
    const ChildProcess::Result r = child->Wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(LastLine(r), Expected(child->pid(), c.name, c.tags));
    if (c.hook != "none") {
      EXPECT_THAT(r.err, HasSubstr("] shutdown hook called on " + c.name + "\n"));
    }
    if (c.event_reply) {
      EXPECT_THAT(r.err, HasSubstr("] could not send shutdown event: "));
      EXPECT_THAT(r.err, HasSubstr(c.event_error));
    } else {
      EXPECT_THAT(r.err, Not(HasSubstr("could not send shutdown event")));
    }
    EXPECT_THAT(ShutdownEvents(),
                ElementsAre("tq-mongo-metrics 1.8.438 stopped: signal received (" + c.name + ")"));
  }
}

TEST_F(TerminationTest, APanickingShutdownFunctionIsReportedAndStillExitsZero) {
  auto child = StartAgent("panic");
  child->Signal(SIGTERM);
  const ChildProcess::Result r = child->Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(LastLine(r), Expected(child->pid(), "terminated", "[event:sent] [extra:panic]"));
  // One panic report with the stack of the throw, before the last line.
  const std::string report = "] EXIT CLEANUP PANIC: stage refused to stop\n#0 ";
  const size_t panic = r.err.find(report);
  ASSERT_NE(panic, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("EXIT CLEANUP PANIC", panic + report.size()), std::string::npos) << r.err;
}

TEST_F(TerminationTest, AShutdownFunctionThatHangsIsCutOffAtTheLimitWithItsProgress) {
  auto child = StartAgent("hang");
  child->Signal(SIGTERM);
  const ChildProcess::Result r = child->Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(LastLine(r),
            Expected(child->pid(), "terminated", "[event:sent] [extra:timeout:handleSamples]"));
  EXPECT_GE(r.elapsed, kShutdownLimit);
  EXPECT_LT(r.elapsed, kShutdownLimit + std::chrono::seconds(5));  // not a wait for the hook
}

TEST_F(TerminationTest, AnEventThatHangsIsReportedAsATimeout) {
  standin_->SetReply("POST", kEventsRoute, ApiStandin::Reply::Hang());
  auto child = StartAgent("clean");
  child->Signal(SIGTERM);
  const ChildProcess::Result r = child->Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(LastLine(r), Expected(child->pid(), "terminated", "[event:timeout] [extra:clean]"));
  EXPECT_GE(r.elapsed, kShutdownLimit);
}

// The limit runs on the handler's clock; a progress value that cannot be printed shows "panic".
TEST(TerminationHandlerTest, LimitOnTheClockWithAnUnprintableProgress) {
  kit::FakeClock clock;
  auto entered = std::make_shared<kit::Signal>();
  auto release = std::make_shared<kit::Signal>();
  TerminationHandler handler(
      nullptr, kHost, kProgram, kVersion,
      [entered, release](int, Progress& progress) {
        progress.SetValue([]() -> std::string { throw kit::Panic("x"); });
        entered->Close();
        release->Wait();
        return true;
      },
      clock);
  kit::Chan<TerminationHandler::Tags> result(1);
  kit::Task task = kit::Go("handler", [&] { result.Send(handler.Run(SIGTERM)); });

  entered->Wait();
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(kShutdownLimit - milliseconds(1));
  ASSERT_TRUE(clock.AwaitWaiters(1));  // still waiting just before the limit
  TerminationHandler::Tags tags;
  EXPECT_EQ(result.TryRecv(&tags), kit::RecvStatus::kEmpty);
  clock.Advance(milliseconds(1));
  task.Join();
  ASSERT_EQ(result.TryRecv(&tags), kit::RecvStatus::kValue);
  EXPECT_EQ(tags.extra, "[extra:timeout:panic]");
  release->Close();
}

TEST(ProgressTest, TextOfTheStoredValue) {
  Progress p;
  EXPECT_EQ(p.Text(), "<nil>");
  p.Set("sendToAggrExited");
  EXPECT_EQ(p.Text(), "sendToAggrExited");
  p.SetValue([]() -> std::string { throw std::runtime_error("no text"); });
  EXPECT_EQ(p.Text(), "panic");
}

TEST(SignalNameTest, NamesAsTheAgentPrintsThem) {
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGUSR1), "signal 10");
}

// The subscription of this test program itself: it lasts until the program ends, so every
// check of it is in this one test.
TEST(SubscriptionTest, SignalsReachTheHandlerOnTheSubscribingTaskInOrder) {
  struct Seen {
    int signal;
    std::string task;
  };
  auto seen = std::make_shared<kit::Chan<Seen>>(8);
  kit::Go("subscriber", [seen] {
    HandleStandardSignals([seen](int s) { seen->Send({s, std::string(kit::CurrentTaskName())}); });
  });
  for (int i = 0; i < 10000 && !Subscribed(); ++i) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(Subscribed());

  for (int s : {SIGHUP, SIGINT, SIGTERM}) {
    ASSERT_EQ(kill(getpid(), s), 0);
    Seen got{};
    ASSERT_EQ(seen->RecvFor(std::chrono::seconds(10), &got), kit::RecvStatus::kValue);
    EXPECT_EQ(got.signal, s);
    EXPECT_EQ(got.task, "subscriber");
  }

  try {
    HandleStandardSignals([](int) {});
    ADD_FAILURE() << "a second subscription was accepted";
  } catch (const kit::Panic& p) {
    EXPECT_EQ(p.text(), "HandleStandardSignals called twice");
  }
  EXPECT_EQ(GetFatalExitMsg(), "");
}

}  // namespace
}  // namespace tq::signals
