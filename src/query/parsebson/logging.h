// Log lines of the command normaliser (internal to the package).
#ifndef TQ_QUERY_PARSEBSON_LOGGING_H_
#define TQ_QUERY_PARSEBSON_LOGGING_H_

#include <string_view>

namespace tq::parsebson::internal {

void LogInfo(std::string_view text);
void LogWarn(std::string_view text);
void LogDebug(std::string_view text);
// Whether a DEBUG line would be written (to spare building its text).
bool DebugEnabled();

// Forgets the unknown commands and argument errors already logged (tests only: each test
// program runs many tests in one process).
void ForgetLoggedOnce();

}  // namespace tq::parsebson::internal

#endif  // TQ_QUERY_PARSEBSON_LOGGING_H_
