// The profile uploader: captures one profile of the agent per interval and uploads it to the
// service, as option `profiling` ("<type>/<interval>", e.g. "cpu/30s") asks.
//
//   kit::Error err = prof::Profile(*client, host_id, "tq-mongo-metrics", "heap/1m");
//   log::Println(err);   // it returns only when it fails
//
// Types: "cpu" (a CPU profile covering each interval), "heap" (memory profiling on at one
// sample per 4096 bytes while the loop runs), "block" (blocking rate 10 ns), "mutex" (contention
// fraction 10), "goroutine" (task stacks), "threadcreate" (threads); see runtime.h for what each
// holds. The settings a type changes are put back when the loop returns. An upload that fails
// is logged ("error sending <type> profile: <error>") and the loop goes on.
#ifndef TQ_RUNTIME_PROF_PROFILE_H_
#define TQ_RUNTIME_PROF_PROFILE_H_

#include <cstdint>
#include <string_view>

#include "foundation/config/clamp.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "runtime/prof/runtime.h"
#include "transport/api/client.h"

namespace tq::prof {

// The shortest and the longest interval the loop uses (the longest that any period option may
// give); one outside them (0, negative, or years beyond a century) is raised or cut to the
// nearer with a warning, as the start-up does for the other periods.
inline constexpr kit::Duration kMinInterval = std::chrono::seconds(1);
inline constexpr kit::Duration kMaxInterval = config::kMaxPeriod;

// Runs the profile loop; returns only with one of the errors "prof: option '<spec>' isn't
// type/duration", "prof: bad duration in option '<spec>': <reason>", "prof: bad profile type in
// option '<spec>'" (at once) or "prof: error starting CPU profile: <reason>". `runtime` and
// `clock` default to DefaultRuntime() and the real clock.
kit::Error Profile(api::Client& client, uint64_t host, std::string_view agent,
                   std::string_view spec, Runtime* runtime = nullptr,
                   kit::Clock& clock = kit::RealClock());

}  // namespace tq::prof

#endif  // TQ_RUNTIME_PROF_PROFILE_H_
