// The runtime's start of the aggregator sender: the task that drains the metric sample channel
// to the local aggregator, run under the panic-tolerant runner.
#ifndef TQ_RUNTIME_SAMPLES_AGGREGATOR_H_
#define TQ_RUNTIME_SAMPLES_AGGREGATOR_H_

#include <string>
#include <vector>

#include "transport/aggregator/sender.h"

namespace tq::samples {

// Starts, through GoRobust, the aggregator sender task with the candidate addresses
// `aggr_uri` (option aggr-uri, "{RUNDIR}" already replaced), the binary format when
// `aggr_bin_proto` (option aggr-bin-proto), `agent_name`, `input` and `done`; returns at once.
// `input` and `done` (may be null) must outlive the task, which ends once `input` is closed and
// drained.
void SendToAggregator(std::string agent_name, aggregator::SampleChan& input,
                      aggregator::DoneChan* done, std::vector<std::string> aggr_uri,
                      bool aggr_bin_proto);

}  // namespace tq::samples

#endif  // TQ_RUNTIME_SAMPLES_AGGREGATOR_H_
