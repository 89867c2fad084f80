// What the query pipeline sees of one executed operation.
//
// The aggregation and the sample stage see events only through `QueryEvent`, and the sample
// filters through the narrower `Event`, so that the generic pipeline does not depend on how a
// source builds its records (the one record of this program is queryevent::QueryEvent; tests
// use fakes). An event that carries a plan also implements `QueryEventWithPlan`.
//
// Events travel as std::shared_ptr<const QueryEvent>; one event may be read by several tasks at
// once, so every implementation is thread-safe for all of its operations. Texts are returned
// as views that stay valid as long as the event lives.
#ifndef TQ_QUERY_QUERYEVENT_EVENT_H_
#define TQ_QUERY_QUERYEVENT_EVENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/digest/digest.h"
#include "kit/clock.h"

namespace tq::query {

// A deferred source of a text (the sample text or the plan of an event), rendered at most once
// by the event that owns it. It may change its own state while rendering.
class TextRenderer {
 public:
  virtual ~TextRenderer() = default;
  virtual std::string String() = 0;
};

// The view of the sample filters.
class Event {
 public:
  virtual ~Event() = default;
  virtual std::string_view Action() const = 0;
  virtual std::string_view Database() const = 0;
  virtual kit::Duration Duration() const = 0;
  virtual std::string_view Error() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual std::string_view Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual const std::vector<digest::Tag>& Tags() const = 0;
  // The sample text, rendered on the first request.
  virtual std::string_view Text() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual kit::WallTime Timestamp() const = 0;
  virtual std::string_view User() const = 0;
  virtual uint32_t Warnings() const = 0;
};

// The whole event, the 27 operations in the order of the pipeline's dispatch table: Action,
// AffectedRows, ApplicationName, BadIndexFlag, ConnectionId, Database, Digest,
// DigestIsTruncated, Duration, Error, ExaminedRows, IsBlacklisted, IsCursorOp, LockTime,
// NoIndexFlag, Origin, QueryID, SentRows, SlowQueryFlag, Tags, Text, TextEmptyReason,
// TextIsEmpty, Timestamp, User, Verb, Warnings.
class QueryEvent : public Event {
 public:
  virtual uint64_t AffectedRows() const = 0;
  virtual std::string_view ApplicationName() const = 0;
  virtual bool BadIndexFlag() const = 0;
  virtual std::string_view ConnectionId() const = 0;
  virtual std::string_view Digest() const = 0;
  virtual bool DigestIsTruncated() const = 0;
  virtual uint64_t ExaminedRows() const = 0;
  virtual bool IsBlacklisted() const = 0;
  virtual kit::Duration LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual uint64_t SentRows() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  virtual std::string_view TextEmptyReason() const = 0;
  virtual std::string_view Verb() const = 0;
};

// An event that can carry a query plan (JSON text, rendered on the first request).
class QueryEventWithPlan {
 public:
  virtual ~QueryEventWithPlan() = default;
  virtual std::string_view Plan() const = 0;
};

using QueryEventPtr = std::shared_ptr<const QueryEvent>;

}  // namespace tq::query

#endif  // TQ_QUERY_QUERYEVENT_EVENT_H_
