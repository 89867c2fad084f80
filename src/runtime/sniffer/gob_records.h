// The records that travel on the sniffer link, as typed object-stream values: `MetricAgentData`
// (agent to sniffer) and the query sample `api::QuerySample` (sniffer to agent), with the field
// names, order and Go types the companion sniffer agent uses.
//
// On the link a query sample carries `Ts` as an unsigned 32-bit number of Unix seconds, `Text`
// and the values of `Internal` as byte lists, `Plan` as an interface value, `FailedRules` as a
// list of pointers to `RuleResult` and `ExplainError` as a pointer (absent when nil).
#ifndef TQ_RUNTIME_SNIFFER_GOB_RECORDS_H_
#define TQ_RUNTIME_SNIFFER_GOB_RECORDS_H_

#include <cstdint>
#include <limits>
#include <string>

#include "foundation/ts/ts.h"
#include "runtime/sniffer/gob_type.h"
#include "transport/api/records.h"

namespace tq::sniffer {

// Kind of a record sent to the sniffer agent.
using MetricAgentDataType = uint8_t;
// A server setting: `Name` is the setting, `Value` its value in decimal.
inline constexpr MetricAgentDataType MetricAgentDataServerInfo = 1;
// Connection information: `Name` is the connection's host, `Value` five "\n"-separated fields.
inline constexpr MetricAgentDataType MetricAgentDataConninfo = 2;

// The record this agent sends to the sniffer agent.
struct MetricAgentData {
  MetricAgentDataType Type = 0;
  std::string Name;
  std::string Value;

  friend bool operator==(const MetricAgentData&, const MetricAgentData&) = default;
};

template <>
struct GobUintTraits<ts::Ts> {
  static uint64_t Get(const ts::Ts& v) { return v.value(); }
  static bool Set(ts::Ts& v, uint64_t x) {
    if (x > std::numeric_limits<uint32_t>::max()) return false;
    v = ts::Ts(static_cast<uint32_t>(x));
    return true;
  }
};

template <>
struct GobTypeOf<MetricAgentData> {
  static const GobValueType<MetricAgentData>& Get();
};

template <>
struct GobTypeOf<api::QuerySample> {
  static const GobValueType<api::QuerySample>& Get();
};

}  // namespace tq::sniffer

#endif  // TQ_RUNTIME_SNIFFER_GOB_RECORDS_H_
