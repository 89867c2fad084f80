/*
 * Error advances a count, an exponent and a next log time, while VerifyNoError sends failures to
 * it and restarts the series on success. The time comes from the caller, so no clock is read here.
 */
#include "runtime/prof/explogger.h"

#include <chrono>
#include <utility>

#include "foundation/log/log.h"

namespace tq::prof {

ExpLogFunc WarnlnLog() {
  return [](const std::string& prefix, const kit::Error& err) { log::Warnln(prefix, err); };
}

expLoggerState::expLoggerState(int64_t maxExponent, ExpLogFunc log, std::string prefix)
    : maxExponent_(maxExponent), log_(std::move(log)), prefix_(std::move(prefix)) {}

void expLoggerState::Error(kit::WallTime now, const kit::Error& err) {
  // Counted before the time check, so errors that are not logged count too.
  ++errorCount_;
  if (nextLogTime_ && now <= *nextLogTime_) return;
  // Raised before the wait is computed: the first error gives exponent 1 and a wait of 2 s, the
  // second logged one 4 s.
  if (exponent_ < maxExponent_) ++exponent_;
  // Waits beyond 2^30 s (34 years) are cut there, so the time stays in range.
  const int64_t shift = exponent_ < 0 ? 0 : (exponent_ > 30 ? 30 : exponent_);
  const kit::Duration wait = std::chrono::seconds(int64_t{1} << shift);
  nextLogTime_ = now + wait;
  if (log_) log_(prefix_, err);
}

bool expLoggerState::VerifyNoError(kit::WallTime now, const kit::Status& status) {
  if (!status.ok()) {
    Error(now, status.error());
    return false;
  }
  if (exponent_ != 0) {
    exponent_ = 0;
    nextLogTime_.reset();
  }
  return true;
}

}  // namespace tq::prof
