// The de-duplicating error logger: announces each distinct error once at WARN, repeats it at
// most once per interval (or at DEBUG on every repeat when the interval is 0), and with the
// sticky setting treats an error that comes back after a success as the same error.
//
// Each line is the prefix immediately followed by the error text. Two errors are the same when
// their codes are equal: a codedError's Code, else the error text.
//
// Not thread-safe: each currentError belongs to the one task that feeds it.
#ifndef TQ_FOUNDATION_COMMON_ERRLOG_H_
#define TQ_FOUNDATION_COMMON_ERRLOG_H_

#include <optional>
#include <string>
#include <string_view>

#include "kit/clock.h"
#include "kit/error.h"

namespace tq::common {

// An error that carries its own identity: codedErrors with the same Code are one error whatever
// their texts say.
struct codedError {
  kit::Error error;
  std::string code;

  const std::string& Code() const { return code; }
};

class currentError {
 public:
  // A success: unless sticky, forgets the current error. Returns false.
  bool Update(const kit::Status& status);
  // Returns true only when `err` became the new current error (and was logged at WARN).
  bool Update(const kit::Error& err);
  bool Update(const codedError& err);

 private:
  friend currentError ErrLogger(std::string prefix, kit::Duration interval, bool sticky,
                                kit::Clock& clock);
  currentError(std::string prefix, kit::Duration interval, bool sticky, kit::Clock& clock)
      : prefix_(std::move(prefix)), interval_(interval), sticky_(sticky), clock_(&clock) {}
  bool UpdateWithCode(const std::string& code, const std::string& text);

  std::string last_err_code_;  // empty when no error is current
  std::string prefix_;
  std::optional<kit::Instant> last_log_;  // none: never (long ago)
  kit::Duration interval_;
  bool sticky_;
  kit::Clock* clock_;
};

// A logger with `prefix` (put in front of each error text), repeat `interval` and `sticky`.
currentError ErrLogger(std::string prefix, kit::Duration interval, bool sticky,
                       kit::Clock& clock = kit::RealClock());

}  // namespace tq::common

#endif  // TQ_FOUNDATION_COMMON_ERRLOG_H_
