// The aggregator sender task: picks the first usable address of the local aggregator from a list
// of candidates and then drains the metric sample channel to it for the life of the process.
//
// Each candidate is tried in order: a client is made for it (NewClient("auto", address): an
// address beginning with '/' is a unix-domain socket, which this platform refuses with "socket
// type not supported by OS"; anything else is a UDP "host:port"), and probed with one empty
// datagram, after which the probe client is closed. The first candidate whose probe is written
// is used ("Using aggregator URI <address>" at INFO). A refused socket type gives up its
// candidate at once; any other failure is retried every 300 ms for as long as less than 4 s have
// passed since the task started. That budget is shared by all candidates, so once a candidate
// has used it up, each later one gets a single attempt. Every candidate given up is logged at
// INFO as "Ignoring aggregator URI <address>: <error>".
//
// A UDP probe cannot tell whether an aggregator listens: sending needs no connection, so a
// well-formed address is always taken, and datagrams to it are lost while nothing listens.
#ifndef TQ_TRANSPORT_AGGREGATOR_SENDTASK_H_
#define TQ_TRANSPORT_AGGREGATOR_SENDTASK_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/clock.h"
#include "kit/coro.h"
#include "transport/aggregator/sender.h"

namespace tq::aggregator {

// The time all candidates share, from the start of the task.
inline constexpr std::chrono::nanoseconds kAddressBudget = std::chrono::seconds(4);
// The pause before a candidate that failed is tried again.
inline constexpr std::chrono::nanoseconds kAddressRetry = std::chrono::milliseconds(300);

// The check-in name of the task.
inline constexpr std::string_view kSendTaskName = "aggregator.SendToAggregator";

// Tries `addresses` in order as described above, sleeping on `clock`, and returns the first
// usable one; none when no candidate could be used (each was logged as ignored). The whole
// search, pauses included, is one blocking call (it gives up an executor's processor).
std::optional<std::string> ChooseAggregatorAddress(const std::vector<std::string>& addresses,
                                                   kit::Clock& clock);

// The task. Registers with check-in as "aggregator.SendToAggregator" (no time-out) and reports
// it exited on every way out. Chooses the address (ChooseAggregatorAddress on `settings.clock`,
// the real clock when null), then runs the binary sender (`binary`) or the text sender on it with
// the process log's line writer, `agent_name` for the self metric, `input` and `done`, and
// returns when that sender has returned, i.e. once `input` was closed and drained and `done`
// (when given) got its value. When no address is usable, logs the fatal line "No valid
// aggregator URIs", which ends the process with status 1.
void SendToAggregator(const std::vector<std::string>& addresses, bool binary,
                      std::string_view agent_name, SampleChan& input, DoneChan* done,
                      const SenderSettings& settings = {});
// The same task as a coroutine (for an executor); `input` and `done` must outlive it.
kit::Coro<> SendToAggregatorTask(std::vector<std::string> addresses, bool binary,
                                 std::string agent_name, SampleChan& input, DoneChan* done,
                                 SenderSettings settings = {});

}  // namespace tq::aggregator

#endif  // TQ_TRANSPORT_AGGREGATOR_SENDTASK_H_
