/*
 * Asks the server for its slow-operation threshold at random intervals counted in ticks and offers
 * each usable answer on the channel. One coroutine does the work; the blocking form waits for it
 * on the calling thread. A run either offers a record, gives up for good with the state OK, or
 * logs a warning and leaves the loop going.
 */
#include "mongo/variables/serverinfo.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <string>

#include "foundation/log/log.h"
#include "mongo/cmd/errcodes.h"
#include "mongo/variables/readers.h"
#include "mongo/variables/records.h"

namespace tq::variables {
namespace {

constexpr int kMinTicks = 30;
constexpr int kJitter = 60;

// The process-wide pseudo-random generator: 0..60.
int DefaultRandom() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return std::uniform_int_distribution<int>(0, kJitter)(gen);
}

}  // namespace

void sendServerInfo(kit::Chan<sniffer::MetricAgentData>* serverInfoChannel,
                    polytick::TickChan& ticks, checkin::State& state,
                    const ServerInfoSettings& settings) {
  kit::BlockOn(sendServerInfoTask(serverInfoChannel, ticks, state, settings));
}

kit::Coro<> sendServerInfoTask(kit::Chan<sniffer::MetricAgentData>* serverInfoChannel,
                               polytick::TickChan& ticks, checkin::State& state,
                               ServerInfoSettings settings) {
  if (serverInfoChannel == nullptr) co_return;
  int countdown = 0;
  while (std::optional<kit::WallTime> tick = co_await kit::Recv(ticks)) {
    // Starting from 0, the first tick gives -1 and runs. After a draw of 0 the countdown is 30:
    // ticks 2 to 30 bring it down to 1 and are skipped, and tick 31 brings it to 0 and runs.
    if (--countdown > 0) continue;
    const int r = settings.random ? settings.random() : DefaultRandom();
    countdown = kMinTicks + std::clamp(r, 0, kJitter);

    const cmd::CommandRunner* runner =
        settings.runner != nullptr ? settings.runner : cmd::commandConnector();
    ProfilingStatus status;
    kit::Status st = runner != nullptr ? runner->RunCommandDefaultDB(
                                             cmd::Document().Append("profile", -1), &status)
                                       : kit::Status(kit::Error("no command connector"));
    if (st.ok() && status.ok == 1 && status.slowms >= 0) {
      state.Ok();
      serverInfoChannel->TrySend(sniffer::MetricAgentData{
          sniffer::MetricAgentDataServerInfo, "slowOpThresholdMs", std::to_string(status.slowms)});
      continue;
    }
    if (isNoCmd(st)) {
      log::Println("sendServerInfo: profile unsupported; exiting");
      state.Ok();
      co_return;
    }
    // An answer of the server without a threshold ends the task; a failure to get an answer
    // (network, time-out, no server) does not.
    const bool answered = st.ok() || cmd::KindOf(st.error()) == cmd::ErrorKind::kServer;
    // A threshold of 0 with ok 1 was already sent above, so a 0 here goes with a refused command
    // or an ok other than 1.
    if (answered && status.slowms == 0) {
      log::Println("sendServerInfo: SlowOpThresholdMs is zero; exiting");
      state.Ok();
      co_return;
    }
    // st itself can be OK here, as with a slowms of -5 and ok 1; the line then shows a nil error.
    log::Warnln("sendServerInfo: profile failed:", st);
    state.Error("");
  }
}

}  // namespace tq::variables
