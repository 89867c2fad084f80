#include "query/parsebson/logging.h"

// The fuzz build compiles this package with clang 14, whose library support lacks the source
// positions the foundation's logger is built on; there the lines go nowhere.
#if defined(__clang__) && __clang_major__ < 15

namespace tq::parsebson::internal {
void LogInfo(std::string_view) {}
void LogWarn(std::string_view) {}
void LogDebug(std::string_view) {}
bool DebugEnabled() { return false; }
}  // namespace tq::parsebson::internal

#else

#include "foundation/log/log.h"

namespace tq::parsebson::internal {
void LogInfo(std::string_view text) { log::Print(text); }
void LogWarn(std::string_view text) { log::Warn(text); }
void LogDebug(std::string_view text) { log::Debug(text); }
bool DebugEnabled() { return log::Level() >= log::kDebug; }
}  // namespace tq::parsebson::internal

#endif
