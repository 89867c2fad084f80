// A back-off error logger: keeps an error that persists from flooding the log by logging it
// at exponentially growing intervals.
//
// Each error is counted; it is logged only when the current time is after the next allowed
// time, which then moves 2^exponent seconds ahead while the exponent grows by one per line up
// to the maximum. So a persisting error is logged at once, then after 2, 4, 8, ... seconds, at
// most every 2^maximum seconds. A success (VerifyNoError without an error) starts the back-off
// again.
//
//   ExpLogger errors(10, "TrackReplSetStatus:");
//   if (!errors.VerifyNoError(tick, status)) continue;
//
// Thread-safety: none; a logger belongs to the one task that made it.
#ifndef TQ_MONGO_REPL_EXPLOGGER_H_
#define TQ_MONGO_REPL_EXPLOGGER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kit/clock.h"
#include "kit/error.h"

namespace tq::repl {

class ExpLogger {
 public:
  // Receives the prefix and the error of a line to write.
  using LogFn = std::function<void(const std::string& prefix, const kit::Error& error)>;

  // `log` empty: a WARN line of the prefix and the error joined by a blank.
  ExpLogger(int max_exponent, std::string prefix, LogFn log = {});

  // Counts the error and logs it when `now` is after the next allowed time.
  void Error(kit::WallTime now, const kit::Error& error);
  // With an error: Error(now, error) and false. Without: restarts the back-off; true.
  bool VerifyNoError(kit::WallTime now, const kit::Status& status);

  int64_t errors() const { return errors_; }
  int exponent() const { return exponent_; }

 private:
  int max_exponent_;
  int exponent_ = 0;
  int64_t errors_ = 0;
  std::optional<kit::WallTime> next_;  // unset: the next error is logged
  LogFn log_;
  std::string prefix_;
};

}  // namespace tq::repl

#endif  // TQ_MONGO_REPL_EXPLOGGER_H_
