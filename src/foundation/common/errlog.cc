/*
 * Remembers one current error code and the time of its last WARN line, and funnels both kinds of
 * error into one comparison.
 */
#include "foundation/common/errlog.h"

#include "foundation/log/log.h"

namespace tq::common {

currentError ErrLogger(std::string prefix, kit::Duration interval, bool sticky, kit::Clock& clock) {
  return currentError(std::move(prefix), interval, sticky, clock);
}

bool currentError::Update(const kit::Status& status) {
  if (!status.ok()) return Update(status.error());
  // A sticky logger keeps code and time, so the same error after a success follows the repeat
  // rule.
  if (!sticky_ && !last_err_code_.empty()) {
    last_err_code_.clear();
    last_log_.reset();
  }
  return false;
}

bool currentError::Update(const kit::Error& err) { return UpdateWithCode(err.text(), err.text()); }

bool currentError::Update(const codedError& err) {
  return UpdateWithCode(err.Code(), err.error.text());
}

bool currentError::UpdateWithCode(const std::string& code, const std::string& text) {
  const kit::Instant now = clock_->Monotonic();
  if (code == last_err_code_) {
    if (interval_ > kit::Duration::zero()) {
      // The interval counts from the last line written; silent repeats do not extend it.
      if (!last_log_ || now - *last_log_ >= interval_) {
        log::Warnln(prefix_ + text);
        last_log_ = now;
      }
    } else {
      log::Debugln(prefix_ + text);
    }
    return false;
  }
  // Only the latest code is kept, so A, B, A gives three WARN lines.
  last_err_code_ = code;
  last_log_ = now;
  log::Warnln(prefix_ + text);
  return true;
}

}  // namespace tq::common
