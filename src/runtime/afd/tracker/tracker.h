// The fault-file tracker: shares fault events between the agents of the family on one host
// through files in a directory they all use (the log directory).
//
// Two loops, each on its own task under the panic-tolerant runner (default options), on a
// thread of its own or as a task of an executor:
//
// Record loop ("tracker.recordFaults"): every event of this agent's fault channel whose Start
// lies within `Interlude` of the last tick (every event, before the first tick) is written to
// NotifyDir/<FaultFileName with its UUID for "%s">, as one JSON line: written to the same name
// plus ".tmp" (created 0600, emptied first, symbolic links refused) and renamed into place, so
// that a fault file appears whole. A failed write is logged and the event is dropped.
//
// Detect loop ("tracker.detectFaults"): on every tick, lists NotifyDir and looks at each
// ".fault" file whose name does not contain AgentName (this agent's own files are never
// touched). A name seen for the first time is recorded with the tick's time; if the file was
// modified within `Interlude`, its event is read and offered, without waiting, to the channel
// of other agents' faults: once taken it is not offered again; when the channel is full the
// name is forgotten so that the next tick offers it again. A name first seen more than 5 s ago
// is removed from the directory and forgotten; a file that cannot be removed stays remembered
// (and is retried on each tick, never offered again). A name is remembered for the directory
// it was seen in (its device and inode) and forgotten once its file is gone from that
// directory: while the path leads to another directory (a link re-pointed, a parent renamed),
// the names of the one it left are kept, so that the path leading back within seconds passes
// nothing on again. The names of a directory left are kept only while their files could still
// be passed on, that is while the modification time seen at their first sight lies within
// `Interlude` of the tick: an older file is never passed on. A broken or unreadable file is logged
// once and removed like the others. A listing that finds nothing to follow is not repeated for up
// to a minute while an inotify watch on the directory reports no change of its entries or of the
// directory itself, and the path still leads to the watched directory (one stat a tick: a link
// re-pointed, a parent renamed or a mount over the path is seen at the next tick). Where inotify
// cannot be had, every tick lists the directory.
//
// A directory that cannot be listed (on a fresh host the log directory may not exist) is
// logged at WARN, naming what it is for, at once and then after 2, 4, 8, ... up to 1024 s
// while it stays so (at once again when the cause changes), and at INFO once it can be listed
// again.
//
// Each loop checks in "OK" per tick ("Error" when the directory cannot be listed) and "Exited"
// whenever it ends, also by a panic, after which the runner runs it again. When a loop ends
// because its tick channel (or the record loop's fault channel) closed, it closes the other
// loop's tick channel (Nuke) and unsubscribes its own subscription, so both end together.
//
// The loops write and read the files as calls that may block: on an executor they give up its
// processor meanwhile.
//
// Thread-safety: set the fields before Start and leave them alone while the loops run, except
// FaultsSeen, which belongs to the detect loop. The destructor waits for both loops to end
// (they end when their subscriptions' tick channels close).
#ifndef TQ_RUNTIME_AFD_TRACKER_TRACKER_H_
#define TQ_RUNTIME_AFD_TRACKER_TRACKER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/polytick/ticker.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/coro.h"
#include "kit/error.h"
#include "kit/executor.h"
#include "kit/signal.h"
#include "kit/task.h"
#include "runtime/prof/explogger.h"
#include "transport/api/records.h"

namespace tq::tracker {

// Check-in names of the two loops.
inline constexpr std::string_view kRecordName = "tracker.recordFaults";
inline constexpr std::string_view kDetectName = "tracker.detectFaults";
// How long another agent's fault file stays after this agent first saw it.
inline constexpr kit::Duration kRemoveAfter = std::chrono::seconds(5);
// Largest fault file read; an event is a few hundred bytes.
inline constexpr size_t kMaxFaultFileSize = 64 * 1024;

using EventChan = kit::Chan<api::Event>;

class Tracker {
 public:
  std::string NotifyDir;       // the shared directory
  kit::Duration Interlude{0};  // a fault older than this is not passed on
  std::string FaultFileName;   // file name format; its first "%s" stands for the UUID
  uint64_t Host = 0;           // kept; not used by the loops
  std::string AgentName;       // this agent's program name
  // file name -> first sight, for the directory NotifyDir led to at the last listing
  std::map<std::string, kit::WallTime> FaultsSeen;

  // For tests: called by each loop, with its check-in name, once it has handled a tick.
  std::function<void(std::string_view loop)> TickHandledForTesting;

  Tracker() = default;
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;
  ~Tracker();

  // Starts the record loop on `record`'s ticks and `faults` (this agent's new faults), and the
  // detect loop on `detect`'s ticks, passing other agents' faults to `foreign`. The channels
  // must outlive the loops. REQUIRES: called once.
  void Start(polytick::Subscriber record, polytick::Subscriber detect, EventChan& faults,
             EventChan& foreign);
  // The same, with the loops as tasks of `executor`, which must outlive them.
  void Start(kit::Executor& executor, polytick::Subscriber record, polytick::Subscriber detect,
             EventChan& faults, EventChan& foreign);
  // Waits until both loops have ended.
  void Wait();

  // The fault file name of an event: FaultFileName with its first "%s" replaced by `uuid`.
  std::string FileNameFor(std::string_view uuid) const;

  // For tests: how often the detect loop has listed the directory.
  int64_t ListingsForTesting() const { return listings_; }
  // For tests: how many file names the detect loop remembers, over all directories.
  size_t RememberedForTesting() const;

 private:
  // REQUIRES: not started yet. Keeps the subscriptions.
  void Adopt(polytick::Subscriber record, polytick::Subscriber detect);
  void RecordLoop(polytick::Subscriber& record, EventChan& faults);
  kit::Coro<> RecordLoopTask(polytick::Subscriber& record, EventChan& faults);
  void DetectLoop(polytick::Subscriber& detect, EventChan& foreign);
  kit::Coro<> DetectLoopTask(polytick::Subscriber& detect, EventChan& foreign);
  // One run of a loop on an executor: the loop, the end of the other one, and the check-in.
  kit::Coro<> RecordRun(EventChan& faults);
  kit::Coro<> DetectRun(EventChan& foreign);
  void Record(const api::Event& event, const std::optional<kit::WallTime>& now);
  kit::Status WriteFaultFile(const api::Event& event) const;
  void Scan(kit::WallTime now, EventChan& foreign);
  void Consider(int dir_fd, const std::string& name, kit::WallTime now, EventChan& foreign);

  // A directory as the device and inode number a path leads to.
  struct DirId {
    uint64_t dev = 0;
    uint64_t ino = 0;
    auto operator<=>(const DirId&) const = default;
  };
  // Makes FaultsSeen the names seen in `dir`: those of the directory listed before are kept
  // aside while the path leads elsewhere, and those kept for `dir` come back.
  void EnterDir(const DirId& dir);
  // Forgets the names kept for directories left whose files can no longer be passed on.
  void ForgetStale(kit::WallTime now);
  // Logs a failed listing through the back-off logger; a listing that works again after
  // failures is logged once.
  void ListingFailed(kit::WallTime now, const kit::Error& err);
  void ListingWorked();
  // The directory NotifyDir leads to now; none when it leads to nothing.
  std::optional<DirId> LeadsTo() const;
  // Whether the watch reported a change of NotifyDir's entries, or of the directory itself,
  // since the last call (or there is no watch); reads what it reported. Never blocks.
  bool DirChanged();
  // Watches the directory NotifyDir leads to unless it is watched already; false when it
  // cannot be.
  bool Watch();
  // Drops the watch and the inotify instance with the events it holds.
  void Unwatch();

  // An inotify instance with a watch on the directory NotifyDir led to when it was put, and
  // whether the last listing found nothing in the directory to follow. Detect loop only.
  int watch_fd_ = -1;
  int watch_ = -1;                  // the watch; -1 while there is none
  std::optional<DirId> watched_;    // the directory watched, while there is a watch
  bool watch_unavailable_ = false;  // inotify cannot be had: every tick lists the directory
  bool quiet_ = false;
  kit::WallTime listed_at_;  // the tick of the last listing
  int64_t listings_ = 0;

  // The names remembered, per directory. Detect loop only.
  struct Sight {
    kit::WallTime first;     // first sight
    kit::WallTime modified;  // the file's modification time then
  };
  std::optional<DirId> seen_in_;  // the directory of FaultsSeen, once one was listed
  // The modification time of each file in FaultsSeen when first seen; the earliest time when
  // unknown.
  std::map<std::string, kit::WallTime> modified_;
  std::map<DirId, std::map<std::string, Sight>> left_;  // directories the path led away from

  // While listings fail: the back-off of their warnings, and the cause of the last one.
  std::optional<prof::expLoggerState> unlisted_;
  std::string unlisted_cause_;

  std::optional<polytick::Subscriber> subs_;    // the detect loop's subscription
  std::optional<polytick::Subscriber> record_;  // the record loop's subscription
  kit::Task record_task_;
  kit::Task detect_task_;
  // On an executor: closed when each loop has ended.
  bool on_executor_ = false;
  kit::Signal record_ended_;
  kit::Signal detect_ended_;
};

}  // namespace tq::tracker

#endif  // TQ_RUNTIME_AFD_TRACKER_TRACKER_H_
