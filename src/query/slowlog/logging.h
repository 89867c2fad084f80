// DEBUG lines of the log-line parsers (internal to the package).
#ifndef TQ_QUERY_SLOWLOG_LOGGING_H_
#define TQ_QUERY_SLOWLOG_LOGGING_H_

#include <string_view>

namespace tq::slowlog::internal {

void LogDebug(std::string_view text);
// Whether a DEBUG line would be written (to spare building its text).
bool DebugEnabled();

}  // namespace tq::slowlog::internal

#endif  // TQ_QUERY_SLOWLOG_LOGGING_H_
