// The query event record of the MongoDB sources.
//
// A source makes a record, fills the fields it knows and hands it on as a
// std::shared_ptr<const query::QueryEvent> (to the aggregation and the sample stage, possibly
// the same record to both). From then on the fields are read-only, except the sample text and
// the plan: a record may hold a deferred renderer for each (`QuncookedText`, `QuncookedPlan`),
// which runs on the first `Text` / `Plan` request only, so that events that are aggregated but
// never sampled cost no rendering.
//
// `Text`: a non-empty `Qtext` is returned as it is; without a renderer the (empty) `Qtext` is
// returned; otherwise the renderer runs once and its text is kept in `Qtext`. The renderer is
// dropped after it ran, so `TextIsEmpty` (which never renders) turns true once a renderer gave
// an empty text. `Plan` works the same way on `QuncookedPlan` and `Qplan`.
//
// Thread-safety: `Text`, `Plan` and `TextIsEmpty` run under the record's own lock, so that two
// tasks asking at once get the same text and the renderer runs at most once. The other
// operations read fields that no longer change once the record is handed on. Copying a record
// renders its pending renderers first (under the source's lock), so that the copy and the
// original answer the same texts without sharing a renderer.
#ifndef TQ_QUERY_QUERYEVENT_QUERYEVENT_H_
#define TQ_QUERY_QUERYEVENT_QUERYEVENT_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/digest/digest.h"
#include "kit/clock.h"
#include "query/queryevent/event.h"

namespace tq::queryevent {

// Operations at least this long are slow.
inline constexpr kit::Duration kSlowQuery = std::chrono::milliseconds(100);

class QueryEvent final : public query::QueryEvent, public query::QueryEventWithPlan {
 public:
  QueryEvent() = default;
  QueryEvent(const QueryEvent& other);
  QueryEvent& operator=(const QueryEvent& other);

  uint64_t Qid = 0;           // IDFromString of the digest text
  std::string Qdatabase;      // database the operation ran against
  std::string Qorigin;        // client address or host
  std::string Quser;          // user that ran the operation
  std::string QconnID;        // server connection id, decimal digits
  std::string Qaction;        // "query", "fetch"; empty reads as "query"
  std::string Qverb;          // "find", "insert", "getmore", ...
  mutable std::string Qtext;  // sample text
  std::string Qdigest;        // digest text
  mutable std::unique_ptr<query::TextRenderer> QuncookedText;  // deferred sample text
  std::vector<digest::Tag> Qtags;
  uint64_t QrowsAffected = 0;  // documents inserted, modified or deleted
  uint64_t QrowsExamined = 0;
  uint64_t QrowsSent = 0;
  uint64_t QbytesSent = 0;  // reply size; not part of the event interface
  kit::Duration Qduration{0};
  kit::Duration QlockTime{0};
  kit::WallTime Qtimestamp{};
  bool QisCursorOp = false;
  bool QdigestTrunc = false;  // the digest was cut at the digest length limit
  bool QnoIndex = false;      // a collection scan without an index
  std::string QappName;
  mutable std::unique_ptr<query::TextRenderer> QuncookedPlan;  // deferred plan
  mutable std::string Qplan;                                   // plan text

  std::string_view Action() const override;
  uint64_t AffectedRows() const override { return QrowsAffected; }
  std::string_view ApplicationName() const override { return QappName; }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return QconnID; }
  std::string_view Database() const override { return Qdatabase; }
  std::string_view Digest() const override { return Qdigest; }
  bool DigestIsTruncated() const override { return QdigestTrunc; }
  kit::Duration Duration() const override { return Qduration; }
  std::string_view Error() const override { return {}; }
  uint64_t ExaminedRows() const override { return QrowsExamined; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return QisCursorOp; }
  kit::Duration LockTime() const override { return QlockTime; }
  bool NoIndexFlag() const override { return QnoIndex; }
  std::string_view Origin() const override { return Qorigin; }
  uint64_t QueryID() const override { return Qid; }
  uint64_t SentRows() const override { return QrowsSent; }
  bool SlowQueryFlag() const override { return Qduration >= kSlowQuery; }
  const std::vector<digest::Tag>& Tags() const override { return Qtags; }
  std::string_view Text() const override;
  std::string_view TextEmptyReason() const override { return {}; }
  bool TextIsEmpty() const override;
  kit::WallTime Timestamp() const override { return Qtimestamp; }
  std::string_view User() const override { return Quser; }
  std::string_view Verb() const override { return Qverb; }
  uint32_t Warnings() const override { return 0; }

  std::string_view Plan() const override;

 private:
  void CopyFrom(const QueryEvent& other);

  mutable std::mutex mu_;  // guards Qtext, QuncookedText, Qplan, QuncookedPlan
};

}  // namespace tq::queryevent

#endif  // TQ_QUERY_QUERYEVENT_QUERYEVENT_H_
