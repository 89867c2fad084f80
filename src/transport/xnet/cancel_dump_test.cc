#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/log/capture.h"
#include "kit/clock.h"
#include "kit/signal.h"
#include "kit/task.h"
#include "transport/xnet/cancel.h"
#include "transport/xnet/http.h"

namespace tq::xnet {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// "[WARN] pid[12] text" -> "[WARN] text".
std::string WithoutPid(const std::string& line) {
  const size_t p = line.find("] pid[");
  if (p == std::string::npos) return line;
  return line.substr(0, p + 2) + line.substr(line.find("] ", p + 2) + 2);
}

// A cancellation that hangs for more than a minute logs the stacks of all tasks, but only with
// the switch on; a quick one logs nothing but its two lines.
TEST(CancelRequestTest, SlowCancellationDumpsStacksWhenSwitchedOn) {
  for (bool on : {false, true}) {
    kit::FakeClock clock;
    TransportSettings settings;
    settings.clock = &clock;
    auto transport = Transport::Make(settings);
    ASSERT_TRUE(transport.ok()) << transport.error().text();
    SetStackDumpOnSlowCancel(on);

    Request req;
    req.url = "https://api.example.test/v2/hosts?x=1";
    req.cancel = std::make_shared<Canceler>();
    kit::Signal hook_entered, release;
    Canceler::Hook slow(req.cancel.get(), [&] {
      hook_entered.Close();
      release.Wait();  // the cancellation is stuck here
    });

    log::ScopedCapture capture;
    kit::Signal done;
    kit::Task canceller = kit::Go("canceller", [&] {
      (*transport)->CancelRequest(req);
      done.Close();
    });
    ASSERT_TRUE(hook_entered.WaitFor(seconds(20)));
    ASSERT_TRUE(clock.AwaitWaiters(1));  // the one-minute watch
    clock.Advance(seconds(60));
    // The dump (if any) is written by the watch while the cancellation still hangs.
    for (int i = 0; i < 2000 && on && capture.Lines().size() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    release.Close();
    ASSERT_TRUE(done.WaitFor(seconds(20)));
    canceller.Join();

    std::vector<std::string> lines;
    for (const std::string& l : capture.Lines()) lines.push_back(WithoutPid(l));
    ASSERT_EQ(lines.size(), on ? 3u : 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.front(), "[WARN] Cancelling request with uri \"/v2/hosts?x=1\"");
    EXPECT_EQ(lines.back(),
              "[WARN] Request with uri \"/v2/hosts?x=1\" successfully cancelled after 1m0s");
    if (on) {
      ASSERT_EQ(lines[1].rfind("[INFO] ", 0), 0u) << lines[1];
      const std::string stacks = Unhex(lines[1].substr(7));
      EXPECT_THAT(stacks, HasSubstr("task canceller:"));
      EXPECT_THAT(stacks, HasSubstr("CancelRequest"));
    }
  }
  SetStackDumpOnSlowCancel(false);
}

}  // namespace
}  // namespace tq::xnet
