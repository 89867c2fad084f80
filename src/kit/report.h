// Lines the kit itself writes to the process's log: warnings about its own state, and the fatal
// line of a failure it cannot go on from.
//
// The kit sits below logging, so logging installs the reporter once it is set up; until then,
// and in programs without logging, the lines go to standard error.
//
// Thread-safety: every function may be called from any thread.
#ifndef TQ_KIT_REPORT_H_
#define TQ_KIT_REPORT_H_

#include <functional>
#include <string_view>

namespace tq::kit {

enum class Severity { kWarning, kFatal };

// Receives one line of text (no newline) and its severity.
using Reporter = std::function<void(Severity severity, std::string_view text)>;
// Installs `reporter`, or the default (standard error) when it is empty.
void SetReporter(Reporter reporter);

// Passes `text` to the current reporter.
void Report(Severity severity, std::string_view text);

// Reports `text` as fatal and ends the process with status 1 through Exit.
[[noreturn]] void Fatal(std::string_view text);

}  // namespace tq::kit

#endif  // TQ_KIT_REPORT_H_
