// The program's start-up: the only place where the agent's parts are wired together.
//
// `Main` sets the agent's identity, makes the channels and exit tokens (channels.h), hands the
// shutdown (wiring.h) to the runtime, reads the options (the runtime's ConfigInit, then this
// agent's mode rules), starts the tasks that need no database, connects to the MongoDB server,
// learns its role, and starts the collectors of that role and capture mode. Then it blocks; the
// process ends through the termination handler (exit 0), a coded fatal exit, the server-restart
// exit (31), or the main task's panic catcher (125).
//
// Start order: check-in loop, missed-tick and API-traffic reporters, aggregator sender, event
// reporter, digest queue, fault sender, fault-file tracker, fault detector, the sniffer link
// (sniffer mode), the sample stage, the variables sender; the connection loop; the privileges
// log and the role; the variables poller, the balancer trackers (config server) or the
// connection-pool poller (mongos); cluster registration; the status poller, the process list,
// size polling; replica-set tracking; the explain decision; the server-information sender; the
// host description; the off-host query source.
//
// Once a shutdown has begun (the termination handler runs from the middle of ConfigInit on),
// the start-up starts nothing more: it leaves its connection step at once and blocks.
//
// The query-capture components may be handed in through QueryCapture (tasks.h); those left
// empty are this build's own.
#ifndef TQ_AGENT_WIRING_AGENT_H_
#define TQ_AGENT_WIRING_AGENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/wiring/tasks.h"
#include "foundation/version/version.h"
#include "mongo/cmd/connector.h"

namespace tq::wiring {

// The lowest wire protocol version for explain (the lowest server version is
// status::locksLayoutVersion(), 3.0.0).
inline constexpr int64_t kMinExplainWireVersion = 3;
// The capacity of the digest queue.
inline constexpr int kDigestQueueSize = 2000;

// The server's version from serverStatus (its text trimmed, read loosely); "0.0.0" with the
// WARN "can't parse MongoDB version [<text>]: <error>" when the command fails or the text does
// not parse.
version::Version getMongoVersion(const cmd::CommandRunner& runner);

// The explain decision for option enable-explains `choice`: with "auto", a server below 3.0.0
// or a wire version below 3 cannot explain, and the result is the line that says so ("explain()
// not supported: MongoDB version <v> < 3.0.0 or wire protocol version <w> < 3"); otherwise none.
std::optional<std::string> ExplainUnsupported(std::string_view choice,
                                              const version::Version& server, int64_t wire_version);

// The program. Never returns.
[[noreturn]] void Main(QueryCapture capture = {});

}  // namespace tq::wiring

#endif  // TQ_AGENT_WIRING_AGENT_H_
