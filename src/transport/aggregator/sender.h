// The senders: tasks that drain the metric sample channel into datagrams to the aggregator.
//
// Each sender reads `Sample`s from its input channel until the channel is closed and drained,
// adds to every non-empty sample the self metric "agents.<agent>.metrics_sent.count" (kind
// 'c', the number of points the sample had) unless the agent name is empty, encodes the points
// and writes the datagrams to its client. Then it flushes what it holds, logs its last
// statistics line, closes the client and, when given a done channel, puts 1 into it.
//
//   binary packet sender  binary datagrams of at most 508 bytes, paced within each second
//                         (pacer.h) on a 29 ms tick that starts after a random delay below
//                         29 ms;
//   binary stream sender  binary datagrams of at most 7735 bytes, unpaced (for clients that
//                         are not packet-oriented, which this platform never makes);
//   text sender           text datagrams (encode.h), unpaced.
//
// A sender that falls behind takes every sample waiting in its input at once, so that the
// collectors feeding the input never wait on it. Of the samples it has read ahead of the one it
// is handing on, each weighing its points plus one, it drops the oldest unsent only when it is
// really behind: while they weigh more than the larger of SenderSettings::max_waiting_points and
// twice the heaviest second waiting (the samples stamped with one second), which bounds what
// waits. The samples stamped with the second of the newest one are never dropped, so the samples
// of one tick, whatever their sizes and order, are never dropped for one another; what the pacer
// holds is never dropped either. The first drop of a statistics period is logged at WARN with
// the bound, and the period's statistics line is followed by the WARN
//   <sender>(<addr>): samples dropped unsent: N (N points)
//
// Write errors never stop a sender: they are counted, kept as the last error for the next
// statistics line and (binary senders) followed by the client's Reset. A point whose name no
// datagram can carry is left out with a WARN line (once per name per statistics period) and
// the rest of its sample still goes. Every 600 s, and when it ends, a sender prints through its
// logger (when it has one)
//   <sender>(<addr>): cntMetrics=N  cntBytes=N  cntWrites=N  cntWriteErrors=N (last error: E)
// with " (exiting)" after "(<addr>)" on the last line, and then starts its counts afresh.
//
// A sender owns its client, buffers and counters; it runs on the caller's task. Each sender also
// has a coroutine form (the same name ending in "Task") that runs it as a task of an executor;
// there the channel, the client, the logger and the done channel must outlive the task.
#ifndef TQ_TRANSPORT_AGGREGATOR_SENDER_H_
#define TQ_TRANSPORT_AGGREGATOR_SENDER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/telemetry/sample.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/coro.h"
#include "transport/aggregator/client.h"

namespace tq::aggregator {

using SampleChan = kit::Chan<telemetry::Sample>;
using DoneChan = kit::Chan<int>;

// Where a sender prints its statistics lines and its fatal line.
class LineLogger {
 public:
  virtual ~LineLogger() = default;
  // Prints one line.
  virtual void Print(std::string_view line) = 0;
  // Prints one line and ends the process with status 1.
  [[noreturn]] virtual void Fatal(std::string_view line) = 0;
};

// The process log's line writer: lines with date and time but no level tag and no pid,
// written whatever the configured level; Fatal ends the process with status 1.
LineLogger& ProcessLineWriter();

inline constexpr std::chrono::nanoseconds kStatsPeriod = std::chrono::seconds(600);
// The points a sender keeps read ahead of the sample it is handing on, at least: many seconds of
// a busy agent's samples, and a few status samples of a server that reports the most lock types
// and databases read.
inline constexpr size_t kMaxWaitingPoints = 262144;

struct SenderSettings {
  kit::Clock* clock = nullptr;  // null: the real clock
  std::chrono::nanoseconds stats_period = kStatsPeriod;
  size_t max_waiting_points = kMaxWaitingPoints;
  // For tests: called each time the sender is about to wait for a sample or its timers.
  std::function<void()> before_wait;
};

// The binary sender. Makes its client with NewClient("auto", address); when that fails it
// prints through logger->Fatal "unable to create client for <address> : <error>" (which ends
// the process), or without a logger throws kit::Panic("unable to create client"). Runs the
// packet sender when the client is packet-oriented, else the stream sender.
void SendGobsToAggregator(SampleChan& input, DoneChan* done, std::string_view address,
                          std::string_view agent_name, LineLogger* logger,
                          const SenderSettings& settings = {});
kit::Coro<> SendGobsToAggregatorTask(SampleChan& input, DoneChan* done, std::string address,
                                     std::string agent_name, LineLogger* logger,
                                     SenderSettings settings = {});

// The text sender; client creation as above. A client that is not packet-oriented throws
// kit::Panic("plain over unix socket not yet supported").
void SendToAggregator(SampleChan& input, DoneChan* done, std::string_view address,
                      std::string_view agent_name, LineLogger* logger,
                      const SenderSettings& settings = {});
kit::Coro<> SendToAggregatorTask(SampleChan& input, DoneChan* done, std::string address,
                                 std::string agent_name, LineLogger* logger,
                                 SenderSettings settings = {});

// The sender loops on a client of the caller's; they return once the input channel is closed
// and drained, leaving the client open.
void RunPacketSender(Client& client, SampleChan& input, std::string_view agent_name,
                     LineLogger* logger, const SenderSettings& settings = {});
void RunStreamSender(Client& client, SampleChan& input, std::string_view agent_name,
                     LineLogger* logger, const SenderSettings& settings = {});
void RunTextSender(Client& client, SampleChan& input, std::string_view agent_name,
                   LineLogger* logger, const SenderSettings& settings = {});
kit::Coro<> RunPacketSenderTask(Client& client, SampleChan& input, std::string agent_name,
                                LineLogger* logger, SenderSettings settings = {});
kit::Coro<> RunStreamSenderTask(Client& client, SampleChan& input, std::string agent_name,
                                LineLogger* logger, SenderSettings settings = {});
kit::Coro<> RunTextSenderTask(Client& client, SampleChan& input, std::string agent_name,
                              LineLogger* logger, SenderSettings settings = {});

}  // namespace tq::aggregator

#endif  // TQ_TRANSPORT_AGGREGATOR_SENDER_H_
