/*
 * Puts the aggregator sender under the panic-tolerant runner, handing it strings the closure owns
 * and channels it only refers to.
 */
#include "runtime/samples/aggregator.h"

#include <utility>

#include "runtime/robust/robust.h"
#include "transport/aggregator/sendtask.h"

namespace tq::samples {

void SendToAggregator(std::string agent_name, aggregator::SampleChan& input,
                      aggregator::DoneChan* done, std::vector<std::string> aggr_uri,
                      bool aggr_bin_proto) {
  robust::GoRobust(
      std::string(aggregator::kSendTaskName), [agent_name = std::move(agent_name), &input, done,
                                               aggr_uri = std::move(aggr_uri), aggr_bin_proto] {
        // A rerun after a panic calls this again, so the captured strings are passed on, never
        // moved out.
        aggregator::SendToAggregator(aggr_uri, aggr_bin_proto, agent_name, input, done);
      });
}

}  // namespace tq::samples
