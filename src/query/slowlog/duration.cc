/*
 * Takes the last blank-separated token of a log payload and reads it as a duration; whether the
 * token is one shows only in the second step.
 */
#include "query/slowlog/duration.h"

#include <string>

#include "kit/gotext.h"

namespace tq::slowlog {

std::optional<std::string_view> DurationToken(std::string_view payload) {
  const size_t blank = payload.rfind(' ');
  if (blank == std::string_view::npos || blank == 0 || blank == payload.size() - 1) {
    return std::nullopt;
  }
  return payload.substr(blank + 1);
}

kit::Result<kit::Duration> ParseLogDuration(std::string_view token) {
  // Only the end of the token changes: "1h30m" is read as "1h30ms".
  if (!token.empty() && token.back() == 'm') return kit::ParseDuration(std::string(token) + "s");
  return kit::ParseDuration(token);
}

}  // namespace tq::slowlog
