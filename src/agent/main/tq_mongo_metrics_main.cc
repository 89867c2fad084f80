// tq-mongo-metrics: watches one MongoDB server and reports on it to the monitoring service.
// Options come from the command line, the environment (prefix TQ_), the configuration files and
// the service; `tq-mongo-metrics --help` lists them.
#include <malloc.h>

#include "agent/wiring/agent.h"
#include "mongo/cmd/driver_counters.h"

int main() {
  // The driver's counters file goes now, so that no way out of the process leaves it behind.
  tq::cmd::UnlinkDriverCounters();
  // The start-up limits the agent to one processor, so its tasks never run at the same moment:
  // one malloc arena serves them all, where one per thread would only hold memory.
  mallopt(M_ARENA_MAX, 1);
  tq::wiring::Main();
}
