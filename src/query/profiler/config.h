// The profiler source's settings that come from outside: which databases it reads (the gate
// made from the allow and block lists) and whether the server's profiler is set up so that
// its rows show every operation (checked once, warnings only).
//
// Thread-safety: a gate holds its lists by value and may be called from any task;
// checkProfilerConfig runs on the caller's task.
#ifndef TQ_QUERY_PROFILER_CONFIG_H_
#define TQ_QUERY_PROFILER_CONFIG_H_

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/polytick/ticker.h"

namespace tq::profiler {

// Whether the database of this name is read.
using GateKeeper = std::function<bool(std::string_view db)>;

// With a non-empty allow list only its names pass (exact, case-sensitive) and the block list
// is ignored; else every name not in the block list passes. Logs at INFO which rule applies
// ("will attempt profile monitoring of only DBs [a b]", "... of all DBs not in [x]"), nothing
// when both lists are empty.
GateKeeper NewAllowBlockProfilerGateKeeper(const std::vector<std::string>& allow,
                                           const std::vector<std::string>& block);

// The server's profiling level as the host variable "profiler_level" gives it; String() is
// "off", "slowOp", "all" for "0", "1", "2", else "???(<value>)".
struct profilingLevel {
  std::string value;
  std::string String() const;
};

// Looks a host variable up: its value and whether it is known.
using HostVarLookup = std::function<std::pair<std::string, bool>(std::string_view name)>;
// Waits on the tick channel until the server's variables are known (or gives up).
using ConfigWait = std::function<void(polytick::TickChan& ticks)>;

// Whether the profiler records every operation: sample rate exactly "1", and the level at
// least "2", or at least "1" with a slow threshold of exactly "0" (texts compared byte-wise).
// Missing variables read as level "0", rate "1", threshold "100". When it does not, logs at
// WARN "GetProfilerQueryMetrics: MISCONFIGURED, profiler requires one of-" and the two set-ups
// that would do, with the values found. Returns whether it found the set-up right.
bool profilerConfigOK(const HostVarLookup& lookup);

// `wait` on `ticks`, then profilerConfigOK; never stops the source.
void checkProfilerConfig(polytick::TickChan& ticks, const ConfigWait& wait,
                         const HostVarLookup& lookup);

}  // namespace tq::profiler

#endif  // TQ_QUERY_PROFILER_CONFIG_H_
