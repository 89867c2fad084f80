// System call failures as error values with the system's lower-case text, in the form
// "<operation> <what>: <reason>" (for example "open /var/log/x.log: permission denied").
#ifndef TQ_FOUNDATION_LOG_SYSERROR_H_
#define TQ_FOUNDATION_LOG_SYSERROR_H_

#include <string_view>

#include "kit/error.h"

namespace tq::log {

// The error for `err` (an errno value), keeping it as the error's code.
kit::Error SysError(std::string_view op, std::string_view what, int err);

}  // namespace tq::log

#endif  // TQ_FOUNDATION_LOG_SYSERROR_H_
