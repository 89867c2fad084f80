// The agent's own profiler: the settings and profile writers that the profile loop (profile.h)
// drives, behind one interface so the loop can be tested on its own and the build can choose
// what backs it.
//
// Profile kinds, by name:
//   "cpu"          CPU samples between StartCPUProfile and StopCPUProfile, in gperftools' binary
//                  CPU profile format (readable by pprof); needs a build with gperftools, whose
//                  CPU profiler is loaded at the first CPU profile.
//   "heap"         the live allocations with their stacks, in gperftools' heap profile format;
//                  recorded while the memory-profiling rate is above 0, which needs a build with
//                  gperftools and a process running on its malloc (RestartForHeapProfiles).
//                  gperftools records every allocation: the rate only switches the recording on
//                  and off.
//   "goroutine"    the stacks of all tasks of the agent, as text.
//   "threadcreate" the threads of the process (total, then one line per thread: id and name).
//   "block"        \ the agent records no blocking or lock-contention events: these
//   "mutex"        / profiles say so in one line of text; their rates are kept, not honoured.
// A kind that a build cannot produce gives a one-line text saying so (or, for "cpu", an error
// at the start), so the service still gets a profile that explains itself.
//
// Thread-safety: every operation may be called from any task; the settings are process-wide,
// and one profile loop at a time is expected to change them.
#ifndef TQ_RUNTIME_PROF_RUNTIME_H_
#define TQ_RUNTIME_PROF_RUNTIME_H_

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kit/error.h"

namespace tq::prof {

class Runtime {
 public:
  virtual ~Runtime() = default;

  // Starts CPU sampling. Errors: sampling already runs, or this build has no CPU profiler.
  virtual kit::Status StartCPUProfile() = 0;
  // Ends CPU sampling and appends the profile to `out`; does nothing when none runs.
  virtual void StopCPUProfile(std::string* out) = 0;
  // Sets the memory-profiling rate in bytes per sample (0: off) and returns the previous one.
  virtual int SetMemProfileRate(int rate) = 0;
  // Records blocking events of at least `rate` ns (0: off).
  virtual void SetBlockProfileRate(int rate) = 0;
  // Records one lock-contention event in `rate` (0: off).
  virtual void SetMutexProfileFraction(int rate) = 0;
  // Appends the named profile of the current moment to `out` ("heap", "block", "mutex",
  // "goroutine", "threadcreate"); false for any other name.
  virtual bool WriteProfile(std::string_view name, std::string* out) = 0;
};

// What this process can do on its own: task stacks and threads; the other kinds say they are
// unavailable.
class PlatformRuntime : public Runtime {
 public:
  kit::Status StartCPUProfile() override;
  void StopCPUProfile(std::string* out) override;
  int SetMemProfileRate(int rate) override;
  void SetBlockProfileRate(int rate) override;
  void SetMutexProfileFraction(int rate) override;
  bool WriteProfile(std::string_view name, std::string* out) override;

 private:
  std::atomic<int> mem_rate_{0};
};

// Whether this build uses gperftools (CPU and heap profiles).
bool HaveGperftools();

// The type and the interval text of option `profiling` ("<type>/<interval>"), or nullopt when
// it is not two parts around one '/'.
std::optional<std::pair<std::string_view, std::string_view>> SplitProfileSpec(
    std::string_view spec);

// The allocator that heap profiles need costs memory all the time, so the agent runs without it
// unless asked: when `profiling` (the option's "<type>/<interval>") asks for heap profiles and the
// process lacks that allocator, starts this program anew in the same process (same arguments,
// same environment with the allocator preloaded, plus the variables of `handover`). No
// descriptor of this process reaches the new program but standard input, output and error.
// Returns when there is nothing to do or the new start failed (logged as a warning: the heap
// profiles then say they are unavailable).
// Call before the process takes its instance lock, talks to the service or starts tasks that
// others wait for.
void RestartForHeapProfiles(std::string_view profiling,
                            const std::map<std::string, std::string>& handover = {});

// The variable RestartForHeapProfiles sets in the new program's environment: the process id,
// which the new program keeps (outside the TQ_ prefix, which names options).
inline constexpr char kRestartMarker[] = "TQMONGOMETRICS_HEAP_RESTART";

// Whether this process is a program RestartForHeapProfiles started anew: the marker holds this
// process's id. A marker holding another id (copied from a running agent's environment, say)
// does not count. The first call takes the marker out of the environment, so no program this
// one starts inherits it; every later call gives the first call's answer.
bool StartedAnewForHeapProfiles();

// The gperftools runtime when the build has it, else a PlatformRuntime; made on first use.
// Temporary profile files go to a private directory under $TMPDIR (or /tmp) and are unlinked at
// once, so nothing is left behind.
Runtime& DefaultRuntime();

}  // namespace tq::prof

#endif  // TQ_RUNTIME_PROF_RUNTIME_H_
