/*
 * Turns raw status replies and oplog entries into plain records, then searches and prints those
 * records. Both decoders return Ok on each path, so absent data shows up only as zero, empty or
 * unset fields, and callers have to test Ok, the look-up results and Ts themselves. A look-up
 * returns a pointer into the decoded vector, which must stay alive and unchanged while the pointer
 * is used.
 */
#include "mongo/repl/status.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>

namespace tq::repl {
namespace {

// A time in the form of the member's text: "2020-10-06 12:33:10.5 +0000 UTC"; an unset time as
// the zero time "0001-01-01 00:00:00 +0000 UTC".
std::string TimeText(const std::optional<kit::WallTime>& t) {
  if (!t) return "0001-01-01 00:00:00 +0000 UTC";
  // Floor rounds down even before 1970, so the remainder stays within 0 to 999 ms: -0.5 s becomes
  // second -1 plus 500 ms.
  auto secs = std::chrono::floor<std::chrono::seconds>(*t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*t - secs).count();
  std::string text = fmt::format("{:%Y-%m-%d %H:%M:%S}", secs);
  if (ms != 0) {
    // Padding keeps the place value: 50 ms gives "050" and then ".05". As ms is not 0, the
    // trimming loop meets a nonzero digit and stops.
    std::string frac = fmt::format("{:03d}", ms);
    while (frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  return text + " +0000 UTC";
}

std::optional<kit::WallTime> TimeOf(const cmd::DocView& doc, std::string_view key) {
  std::optional<cmd::Value> v = doc.Get(key);
  return v ? v->Time() : std::nullopt;
}

}  // namespace

std::string ReplSetMemberStatus::String() const {
  return fmt::format(
      "{}:{}({}) up {}s self={} health={} optimeDate={} lastHeartbeat={} lastHeartbeatRecv={} "
      "pingMs={} syncingTo={}",
      Name, StateStr, State, Uptime, Self, Health, TimeText(OptimeDate), TimeText(LastHeartbeat),
      TimeText(LastHeartbeatRecv), PingMs, SyncingTo);
}

kit::Status DecodeBson(const cmd::DocView& reply, ReplSetStatusResponse* out) {
  out->Ok = reply.Int64("ok");
  out->Members.clear();
  std::optional<cmd::Value> members = reply.Get("members");
  if (!members || !members->IsArray()) return kit::Ok();
  for (const cmd::Value& item : members->Doc().Elements()) {
    // Skipped elements leave no gap, so an index in Members can differ from the position in the
    // reply.
    if (!item.IsDocument()) continue;
    cmd::DocView m = item.Doc();
    ReplSetMemberStatus s;
    s.Self = m.Bool("self");
    s.Health = m.Int64("health");
    s.State = m.Int64("state");
    s.StateStr = m.String("stateStr");
    s.Name = m.String("name");
    s.SyncingTo = m.String("syncingTo");
    s.PingMs = m.Int64("pingMs");
    s.Uptime = m.Int64("uptime");
    s.OptimeDate = TimeOf(m, "optimeDate");
    s.LastHeartbeat = TimeOf(m, "lastHeartbeat");
    s.LastHeartbeatRecv = TimeOf(m, "lastHeartbeatRecv");
    out->Members.push_back(std::move(s));
  }
  return kit::Ok();
}

kit::Status DecodeBson(const cmd::DocView& doc, ReplicaInfo* out) {
  std::optional<cmd::Value> ts = doc.Get("ts");
  out->Ts = ts ? ts->Ts() : cmd::Timestamp{};
  return kit::Ok();
}

const ReplSetMemberStatus* filter(const std::vector<ReplSetMemberStatus>& members,
                                  const MemberSelector& select) {
  for (const ReplSetMemberStatus& m : members) {
    if (select(m)) return &m;
  }
  return nullptr;
}

bool selectSelf(const ReplSetMemberStatus& member) { return member.Self; }

bool selectPrimary(const ReplSetMemberStatus& member) { return member.StateStr == "PRIMARY"; }

}  // namespace tq::repl
