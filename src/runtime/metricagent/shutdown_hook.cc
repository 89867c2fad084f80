/*
 * Defines the one process-wide slot for the shutdown function.
 */
#include "runtime/metricagent/shutdown_hook.h"

namespace tq::metricagent {

// ConfigInit copies it for the handler; later assignments go unseen.
ShutdownFunc ShutdownHook;

}  // namespace tq::metricagent
