/*
 * Turns name lists into a database filter and checks the server's profiling variables against the
 * set-ups that capture every operation. The filter is built once and then answers by set lookup.
 * The check reads its variables through the caller's lookup after the optional wait, and its
 * outcome reaches the log only.
 */
#include "query/profiler/config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unordered_set>

#include "foundation/log/log.h"

namespace tq::profiler {

namespace {

// A list as %v writes it: "[a b]".
std::string ListText(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

std::string VarOr(const HostVarLookup& lookup, std::string_view name, std::string_view dflt) {
  auto [value, found] = lookup(name);
  // The default replaces only an unknown variable; one that is known but empty stays empty.
  return found ? value : std::string(dflt);
}

}  // namespace

GateKeeper NewAllowBlockProfilerGateKeeper(const std::vector<std::string>& allow,
                                           const std::vector<std::string>& block) {
  if (!allow.empty()) {
    log::Print("will attempt profile monitoring of only DBs " + ListText(allow));
    // The set is a copy owned by the closure, so the gate can outlive both argument vectors.
    return [names = std::unordered_set<std::string>(allow.begin(), allow.end())](
               std::string_view db) { return names.contains(std::string(db)); };
  }
  if (!block.empty()) {
    log::Print("will attempt profile monitoring of all DBs not in " + ListText(block));
    return [names = std::unordered_set<std::string>(block.begin(), block.end())](
               std::string_view db) { return !names.contains(std::string(db)); };
  }
  return [](std::string_view) { return true; };
}

std::string profilingLevel::String() const {
  if (value == "0") return "off";
  if (value == "1") return "slowOp";
  if (value == "2") return "all";
  // The backslashes keep the question marks from forming a trigraph.
  return "?\?\?(" + value + ")";
}

bool profilerConfigOK(const HostVarLookup& lookup) {
  const profilingLevel level{VarOr(lookup, "profiler_level", "0")};
  const std::string rate = VarOr(lookup, "profiler_sample_rate", "1");
  const std::string slow_ms = VarOr(lookup, "profiler_slow_query_ms", "100");
  // Level "1" with threshold "0" passes, but with the default "100" it warns. Text order puts "10"
  // below "2", so that level also needs threshold "0".
  if (rate == "1" && (level.value >= "2" || (level.value >= "1" && slow_ms == "0"))) return true;
  log::Warn("GetProfilerQueryMetrics: MISCONFIGURED, profiler requires one of-");
  log::Warnf(
      R"(  operationProfiling:  mode="{}" (expected "all") ; slowOpSampleRate={} (expected 1))",
      level.String(), rate);
  log::Warnf(
      R"(  operationProfiling:  mode="{}" (expected "slowOp") ; slowOpSampleRate={} (expected 1) ; slowOpThresholdMs={} (expected 0))",
      level.String(), rate, slow_ms);
  return false;
}

void checkProfilerConfig(polytick::TickChan& ticks, const ConfigWait& wait,
                         const HostVarLookup& lookup) {
  // An empty wait is skipped, since calling an empty std::function throws.
  if (wait) wait(ticks);
  profilerConfigOK(lookup);
}

}  // namespace tq::profiler
