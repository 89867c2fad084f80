// The link to the companion sniffer agent: one unix-domain stream socket on which this agent
// listens (or, for other agents of the family, dials), a set of communication functions run on
// each connection, a restart of the connection on request and a stop on request.
//
//   auto records = std::make_shared<kit::Chan<MetricAgentData>>(512);
//   ctsChannels link = ConnectToSniffer(
//       {GetMetricAgentDataSenderFunc(records), collector}, run_dir, program, host_id);
//   ...
//   link.exitRequest->Close();     // at shutdown
//   link.exitCompleted->Recv();    // returns once the link has ended
//
// One peer is served at a time: a new connection replaces the one in use, whose functions end
// (on the errors of the closed connection) before every function still wanted starts again on
// the new one. A function ends its connection (`CommFuncRestart`), leaves it for good
// (`CommFuncDone`; when every function has done so the link ends) or ends the link
// (`CommFuncExitLink`).
//
// Only a peer running as this process's user or as root is served; the socket directory the
// link creates and the socket itself are open to this process's user alone.
//
// Thread-safety: the link runs on its own tasks (the body, a stop watcher, one task per function
// and connection); the caller only touches the two channels.
#ifndef TQ_RUNTIME_SNIFFER_LINK_H_
#define TQ_RUNTIME_SNIFFER_LINK_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kit/chan.h"
#include "kit/signal.h"
#include "runtime/sniffer/conn.h"
#include "runtime/sniffer/gob_records.h"

namespace tq::sniffer {

// A signal that several parties may close; only the first close takes effect.
struct multicloseChanType {
  explicit multicloseChanType(std::string name) : Name(std::move(name)) {}

  // Closes `Ch` when this call is the first; true when it was.
  bool Close();
  bool Closed() const { return exiting.load() != 0; }

  kit::Signal Ch;                    // never carries values; closing it is the signal
  std::atomic<uint32_t> exiting{0};  // 0 while open
  std::string Name;                  // for diagnostics
};

// What a communication function asks of the link when it returns.
using CommFuncExitcode = uint8_t;
// Close this connection; every remaining function runs again on the next one.
inline constexpr CommFuncExitcode CommFuncRestart = 0;
// This function has finished for good; the connection stays up for the others.
inline constexpr CommFuncExitcode CommFuncDone = 1;
// Close the connection and end the link.
inline constexpr CommFuncExitcode CommFuncExitLink = 2;

// Called once per connection with the connection and its restart signal, which is closed when
// the connection is being restarted or the link is stopping.
using CommFunc =
    std::function<CommFuncExitcode(const std::shared_ptr<Conn>& conn, kit::Signal& restart)>;

using BoolChan = kit::Chan<bool>;

// Starts the link's body as a background task.
using LinkRunner = std::function<void(std::function<void()> body)>;

struct LinkChannels {
  // Closing it, or sending a value, asks the link to stop.
  std::shared_ptr<BoolChan> stop;
  // Closed once the link has ended: listener and connections closed, every function returned.
  std::shared_ptr<BoolChan> done;
};

// The generic link: dials `path` when `active`, else listens on it, and runs `funcs` on each
// connection. `runner` starts the body (none: a task running it under the panic-tolerant runner
// with default options). With `checkin_name` not empty the link checks in under that name
// ("Started", "OK", "Error", "Exited"). With no functions the done channel is closed at once
// and nothing is started.
//
// Failures that end the process (fatal log): a path whose directory part is "." or ends with
// "/" ("invalid socket path"), a missing directory that cannot be made ("error creating run
// dir:"), a socket that cannot listen. Accept and dial failures are retried every 250 ms, with a
// warning on every 240th.
LinkChannels ConnectAgents(std::string path, std::string checkin_name, bool active,
                           LinkRunner runner, std::vector<CommFunc> funcs);

// The metric agent's handle on its link to the sniffer.
struct ctsChannels {
  std::shared_ptr<BoolChan> exitRequest;    // close (or send on) to stop the link
  std::shared_ptr<BoolChan> exitCompleted;  // closed by the link when it has ended
};

// The sniffer socket: `run_dir` (option run-dir), then "<program>_<host_id>", then "ipc".
std::string SnifferSocketPath(std::string_view run_dir, std::string_view program, uint64_t host_id);

// Listens for the sniffer at SnifferSocketPath under check-in name "connectToSniffer", with the
// link's body run by GoRobust. The entry point passes the server-information sender first and
// the sample collector second.
ctsChannels ConnectToSniffer(std::vector<CommFunc> funcs, std::string_view run_dir,
                             std::string_view program, uint64_t host_id);

// A communication function that writes every record of `records` to its connection as one
// `MetricAgentData` value, with a new encoder per connection. It returns `CommFuncRestart` when
// the restart signal closes or a record cannot be written ("error encoding attr:" at WARN; that
// record is written first on the next connection), and `CommFuncExitLink` when `records` is
// closed.
CommFunc GetMetricAgentDataSenderFunc(std::shared_ptr<kit::Chan<MetricAgentData>> records);

// The six fields of a connection-information record (type 2): the first of the five
// "\n"-separated fields of `Value`, `Name`, the second and third fields, the fourth as an
// unsigned decimal number and the fifth as a non-negative decimal integer. Any other record,
// or a value that does not have exactly five such fields with a non-empty first one, gives six
// zero values.
std::tuple<std::string, std::string, std::string, std::string, uint64_t, int64_t> DecodeConninfo(
    const MetricAgentData& data);
// `Name` of a type-2 record, else "".
std::string DecodeConninfoHost(const MetricAgentData& data);
// Whether the sixth value of DecodeConninfo is not 0.
bool IsConninfoImportant(const MetricAgentData& data);

}  // namespace tq::sniffer

#endif  // TQ_RUNTIME_SNIFFER_LINK_H_
