/*
 * Runs the server commands behind the variables and turns each reply into a record or an error.
 * Four of the readers share one template that sends the command with argument 1 and rejects a
 * reply whose `ok` is not 1; the configuration reader then takes the inner part out of its reply.
 * The profile reader goes its own way: it first consults a process-wide refusal kept under a
 * mutex, and sends its command only when there is none.
 */
#include "mongo/variables/readers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/log/log.h"
#include "mongo/cmd/errcodes.h"

namespace tq::variables {
namespace {

std::mutex profiler_mu;
std::optional<kit::Error> profiler_error;  // guarded by profiler_mu

cmd::Document Command(std::string_view name, int32_t arg = 1) {
  return cmd::Document().Append(name, arg);
}

// Runs {name: 1} and decodes the reply into T, which must have an `ok`.
template <class T>
kit::Result<T> Read(const cmd::CommandRunner& runner, std::string_view name) {
  T record;
  kit::Status st = runner.RunCommandDefaultDB(Command(name), &record);
  if (!st.ok()) return st.error();
  if (record.ok != 1) return kit::Error(fmt::format("error running {}, ok={}", name, record.ok));
  return record;
}

}  // namespace

bool isNoCmd(const kit::Error& err) {  // NOLINT(readability-identifier-naming)
  std::string text = err.text();
  // The parameter is unsigned because std::tolower is undefined for negative values, which a plain
  // char can hold for bytes outside ASCII.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view part :
       {"bad cmd", "no such command", "unrecognized command", "unsupported command"}) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

bool isNoCmd(const kit::Status& status) { return !status.ok() && isNoCmd(status.error()); }

kit::Result<BuildInfo> ReadBuildInfo(const cmd::CommandRunner& runner) {
  return Read<BuildInfo>(runner, "buildInfo");
}

kit::Result<CmdLineOpts> ReadOptions(const cmd::CommandRunner& runner) {
  return Read<CmdLineOpts>(runner, "getCmdLineOpts");
}

kit::Result<ReplSetStatus> ReadReplSetStatus(const cmd::CommandRunner& runner) {
  return Read<ReplSetStatus>(runner, "replSetGetStatus");
}

kit::Result<ReplSetConfig> ReadReplSetConfig(const cmd::CommandRunner& runner) {
  kit::Result<ReplSetConfigReply> reply = Read<ReplSetConfigReply>(runner, "replSetGetConfig");
  if (!reply.ok()) return reply.error();
  return std::move(reply->config);
}

kit::Result<ProfilingStatus> ReadProfilerOptions(const cmd::CommandRunner& runner) {
  if (std::optional<kit::Error> remembered = RememberedProfilerError()) return *remembered;
  ProfilingStatus status;
  // Set before decoding, so a reply without `slowms` leaves it at -1 and fails the check below,
  // while a threshold of 0 passes.
  status.slowms = -1;
  kit::Status st = runner.RunCommandDefaultDB(Command("profile", -1), &status);
  if (!st.ok()) {
    if (cmd::IsMgoErrUnauthorized(st) || isNoCmd(st)) {
      std::lock_guard<std::mutex> lock(profiler_mu);
      // The lock is not held while the command runs, so two tasks can both be refused. The first
      // to get here logs and stores its error; the other returns the stored one.
      if (!profiler_error) {
        log::Printf("Cannot run profile(-1): {}", st.error().text());
        profiler_error = st.error();
      }
      return *profiler_error;
    }
    return st.error();
  }
  if (status.ok != 1 || status.slowms < 0) {
    return kit::Error(
        fmt::format("error running profile: slowms={} ok={}", status.slowms, status.ok));
  }
  return status;
}

std::optional<kit::Error> RememberedProfilerError() {
  std::lock_guard<std::mutex> lock(profiler_mu);
  return profiler_error;
}

void ResetProfilerErrorForTesting() {
  std::lock_guard<std::mutex> lock(profiler_mu);
  profiler_error.reset();
}

}  // namespace tq::variables
