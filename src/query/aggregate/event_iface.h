// Stand-in for the query event interface until its own package is on main: the operations the
// aggregation reads, with the same names, types and namespace.
#ifndef TQ_QUERY_AGGREGATE_EVENT_IFACE_H_
#define TQ_QUERY_AGGREGATE_EVENT_IFACE_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/digest/digest.h"
#include "kit/clock.h"

namespace tq::query {

class QueryEvent {
 public:
  virtual ~QueryEvent() = default;
  virtual std::string_view Action() const = 0;
  virtual uint64_t AffectedRows() const = 0;
  virtual bool BadIndexFlag() const = 0;
  virtual std::string_view Database() const = 0;
  virtual bool DigestIsTruncated() const = 0;
  virtual kit::Duration Duration() const = 0;
  virtual std::string_view Error() const = 0;
  virtual uint64_t ExaminedRows() const = 0;
  virtual bool IsBlacklisted() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual kit::Duration LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual std::string_view Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual uint64_t SentRows() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  virtual const std::vector<digest::Tag>& Tags() const = 0;
  virtual std::string_view User() const = 0;
  virtual std::string_view Verb() const = 0;
  virtual uint32_t Warnings() const = 0;
};

using QueryEventPtr = std::shared_ptr<const QueryEvent>;

}  // namespace tq::query

#endif  // TQ_QUERY_AGGREGATE_EVENT_IFACE_H_
