// Back-off logging: keeps an error that repeats from flooding the log by logging it at growing
// intervals. A persisting error is logged at once, then after 2, 4, 8, ... seconds, at most once
// every 2^maxExponent seconds; a success in between (VerifyNoError) starts the series anew.
//
//   prof::expLoggerState backoff(10, prof::WarnlnLog(), "TrackReplSetStatus:");
//   if (!backoff.VerifyNoError(clock.Now(), status)) continue;
//
// Not thread-safe: a state belongs to the task that made it.
#ifndef TQ_RUNTIME_PROF_EXPLOGGER_H_
#define TQ_RUNTIME_PROF_EXPLOGGER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kit/clock.h"
#include "kit/error.h"

namespace tq::prof {

// Logs one error with its prefix as two operands.
using ExpLogFunc = std::function<void(const std::string& prefix, const kit::Error& err)>;

// log::Warnln(prefix, err): "[WARN] <prefix> <error>".
ExpLogFunc WarnlnLog();

class expLoggerState {
 public:
  expLoggerState(int64_t maxExponent, ExpLogFunc log, std::string prefix);

  // Counts the error and logs it when now is after the next log time (always the first time);
  // then the next log time is 2^exponent seconds on, the exponent having grown by one unless
  // it has reached the maximum.
  void Error(kit::WallTime now, const kit::Error& err);
  // With an error: Error and false. Without: the exponent and the next log time are reset (the
  // count is kept) and true.
  bool VerifyNoError(kit::WallTime now, const kit::Status& status);

  int64_t ErrorCount() const { return errorCount_; }
  int64_t Exponent() const { return exponent_; }

 private:
  int64_t maxExponent_;
  int64_t exponent_ = 0;
  int64_t errorCount_ = 0;
  std::optional<kit::WallTime> nextLogTime_;
  ExpLogFunc log_;
  std::string prefix_;
};

}  // namespace tq::prof

#endif  // TQ_RUNTIME_PROF_EXPLOGGER_H_
