// tq-mongo-metrics: watches one MongoDB server and reports on it to the monitoring service.
// Options come from the command line, the environment (prefix TQ_), the configuration files and
// the service; `tq-mongo-metrics --help` lists them.
#include "agent/wiring/agent.h"

int main() { tq::wiring::Main(); }
