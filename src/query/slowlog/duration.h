// The duration that ends a text-form slow-operation line ("... protocol:op_msg 12ms").
//
// Thread-safety: pure functions.
#ifndef TQ_QUERY_SLOWLOG_DURATION_H_
#define TQ_QUERY_SLOWLOG_DURATION_H_

#include <optional>
#include <string_view>

#include "kit/clock.h"
#include "kit/error.h"

namespace tq::slowlog {

// The text after the last blank of `payload` when that blank is neither its first nor its last
// byte; nothing otherwise.
std::optional<std::string_view> DurationToken(std::string_view payload);

// Reads a duration token: optionally signed, a sequence of decimal numbers with optional
// fractions, each followed by a unit (ns, us, µs with either µ sign, ms, s, m, h); "0" alone is
// zero. A token ending in 'm' is read with "s" appended, so "5m" is 5 ms (the server writes
// milliseconds; a minute would never end a line). Errors: the text of the duration reader for a
// malformed token, an empty one or one beyond the 64-bit nanosecond range.
kit::Result<kit::Duration> ParseLogDuration(std::string_view token);

}  // namespace tq::slowlog

#endif  // TQ_QUERY_SLOWLOG_DURATION_H_
