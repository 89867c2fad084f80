/*
 * Counts errors and writes a persisting one at growing intervals: Error moves the next allowed
 * time ahead with each line, and VerifyNoError clears the back-off on an ok status once the
 * exponent has grown.
 */
#include "mongo/repl/explogger.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "foundation/log/log.h"

namespace tq::repl {
namespace {
// Beyond this the interval (2^exponent seconds) would overflow a duration.
constexpr int kMaxExponent = 30;
}  // namespace

ExpLogger::ExpLogger(int max_exponent, std::string prefix, LogFn log)
    : max_exponent_(std::clamp(max_exponent, 0, kMaxExponent)),
      log_(std::move(log)),
      prefix_(std::move(prefix)) {
  if (!log_) {
    log_ = [](const std::string& p, const kit::Error& e) { log::Warnln(p, e); };
  }
}

void ExpLogger::Error(kit::WallTime now, const kit::Error& error) {
  ++errors_;
  if (next_.has_value() && now <= *next_) return;
  // Raised before the interval is computed: with a maximum of 2 or more, an error at second 0 sets
  // the next time to 2, and one at 3 sets it to 7.
  if (exponent_ < max_exponent_) ++exponent_;
  next_ = now + std::chrono::seconds(int64_t{1} << exponent_);
  log_(prefix_, error);
}

bool ExpLogger::VerifyNoError(kit::WallTime now, const kit::Status& status) {
  if (!status.ok()) {
    Error(now, status.error());
    return false;
  }
  if (exponent_ != 0) {
    exponent_ = 0;
    next_.reset();
  }
  return true;
}

}  // namespace tq::repl
