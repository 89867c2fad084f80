// One status sample as the status poller makes it, and its text form: what tools/status_points
// prints and what the golden files of the tests pin.
#ifndef TQ_MONGO_STATUS_POINTS_H_
#define TQ_MONGO_STATUS_POINTS_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "foundation/telemetry/sample.h"
#include "foundation/ts/ts.h"
#include "kit/error.h"
#include "mongo/cmd/document.h"
#include "mongo/status/status_types.h"

namespace tq::status {

// The status sample of a decoded reply: "mongo.status.uptime" (a level) and every metric of
// addStatusMetrics under "mongo.status.", for `host` at `timestamp`.
telemetry::Sample StatusSample(const ServerStatus& status, uint64_t host, ts::Ts timestamp);

// The points of a sample, one per line as "name<TAB>kind<TAB>value" sorted by name, values in
// Go's %v form of a float64 (1, 0.25, 1.5e+09).
std::string FormatPoints(const telemetry::Sample& sample);

// Decodes a serverStatus reply as the poller does and formats its sample (host 0, time 0).
kit::Result<std::string> StatusPointsText(const cmd::DocView& reply);

// The status_points program: reads the reply in extended JSON (canonical or relaxed) from the
// file at `path`, writes its points to `out` and returns 0; a file that cannot be read or
// parsed, or a reply that does not decode, writes "status_points: <error>" to `err` and
// returns 2.
int RunStatusPoints(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace tq::status

#endif  // TQ_MONGO_STATUS_POINTS_H_
