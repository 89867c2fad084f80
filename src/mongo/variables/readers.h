// The readers of the server variables: each runs one command on the default database of a
// command runner (in the agent, the process-wide command connector) and decodes its reply.
//
//   {buildInfo: 1}, {getCmdLineOpts: 1}, {profile: -1}, {replSetGetStatus: 1},
//   {replSetGetConfig: 1}
//
// A command error, a reply that does not decode included, is returned as it is. A reply whose
// `ok` is not 1 gives "error running <command>, ok=<ok>".
//
// The profiler reader remembers, for the life of the process, the first refusal it cannot get
// past: the server's "not authorised" (code 13) or a server without the command ("no such
// command" and the like, see isNoCmd). It logs "Cannot run profile(-1): <error>" at INFO that
// once, and from then on returns the same error without running the command, so the other
// variables are read without the profiler's.
//
// Thread-safety: the readers may run on any task; the remembered profiler refusal has its own
// lock.
#ifndef TQ_MONGO_VARIABLES_READERS_H_
#define TQ_MONGO_VARIABLES_READERS_H_

#include <optional>

#include "kit/error.h"
#include "mongo/cmd/connector.h"
#include "mongo/variables/records.h"

namespace tq::variables {

// Whether the lower-cased text of `err` contains "bad cmd", "no such command", "unrecognized
// command" or "unsupported command": the server does not know the command.
bool isNoCmd(const kit::Error& err);  // NOLINT(readability-identifier-naming)
bool isNoCmd(const kit::Status& status);

kit::Result<BuildInfo> ReadBuildInfo(const cmd::CommandRunner& runner);
kit::Result<CmdLineOpts> ReadOptions(const cmd::CommandRunner& runner);
kit::Result<ReplSetStatus> ReadReplSetStatus(const cmd::CommandRunner& runner);
// The `config` part of the reply.
kit::Result<ReplSetConfig> ReadReplSetConfig(const cmd::CommandRunner& runner);

// Success needs no error, ok 1 and a `slowms` of 0 or more (a reply without `slowms` fails:
// "error running profile: slowms=-1 ok=1").
kit::Result<ProfilingStatus> ReadProfilerOptions(const cmd::CommandRunner& runner);
// The remembered refusal of the profile command, if any.
std::optional<kit::Error> RememberedProfilerError();
// Forgets it. For tests.
void ResetProfilerErrorForTesting();

}  // namespace tq::variables

#endif  // TQ_MONGO_VARIABLES_READERS_H_
