// The replica-set status as the tracker reads it: the decoded {replSetGetStatus: 1} reply and
// the member look-ups over it.
//
// Decoding is lenient field by field (see mongo/cmd/document.h): `health` arrives as a double,
// `ok` as a double, absent fields stay zero, and a date at the Unix epoch (what servers write
// for "never") counts as unset, like an absent one.
//
// Thread-safety: plain values.
#ifndef TQ_MONGO_REPL_STATUS_H_
#define TQ_MONGO_REPL_STATUS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/clock.h"
#include "kit/error.h"
#include "mongo/cmd/document.h"

namespace tq::repl {

// One entry of "members".
struct ReplSetMemberStatus {
  bool Self = false;                               // "self"
  int64_t Health = 0;                              // "health": 1 healthy, 0 not
  int64_t State = 0;                               // "state"
  std::string StateStr;                            // "stateStr"
  std::string Name;                                // "name": host and port
  std::string SyncingTo;                           // "syncingTo"
  int64_t PingMs = 0;                              // "pingMs"
  int64_t Uptime = 0;                              // "uptime", seconds
  std::optional<kit::WallTime> OptimeDate;         // "optimeDate"
  std::optional<kit::WallTime> LastHeartbeat;      // "lastHeartbeat"
  std::optional<kit::WallTime> LastHeartbeatRecv;  // "lastHeartbeatRecv"

  // "<name>:<stateStr>(<state>) up <uptime>s self=<bool> health=<n> optimeDate=<time>
  // lastHeartbeat=<time> lastHeartbeatRecv=<time> pingMs=<n> syncingTo=<name>" (one line),
  // times as "2006-01-02 15:04:05.999 +0000 UTC", an unset one as the zero time.
  std::string String() const;
};

// The decoded {replSetGetStatus: 1} reply.
struct ReplSetStatusResponse {
  int64_t Ok = 0;                            // "ok"
  std::vector<ReplSetMemberStatus> Members;  // "members"
};

kit::Status DecodeBson(const cmd::DocView& reply, ReplSetStatusResponse* out);

// One oplog entry reduced to its time stamp ("ts"); only the seconds are used.
struct ReplicaInfo {
  cmd::Timestamp Ts;
};

kit::Status DecodeBson(const cmd::DocView& doc, ReplicaInfo* out);

using MemberSelector = std::function<bool(const ReplSetMemberStatus&)>;

// The first member for which `select` holds, or null. The pointer points into `members`.
const ReplSetMemberStatus* filter(const std::vector<ReplSetMemberStatus>& members,
                                  const MemberSelector& select);
// The member is the one that answered.
bool selectSelf(const ReplSetMemberStatus& member);
// The member's state text is exactly "PRIMARY".
bool selectPrimary(const ReplSetMemberStatus& member);

}  // namespace tq::repl

#endif  // TQ_MONGO_REPL_STATUS_H_
