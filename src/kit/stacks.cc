// Stacks of all tasks: every task started with Go registers its thread; AllTaskStacks signals
// each one, whose handler writes its return addresses into a shared slot (async-signal-safe).
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "kit/panic.h"
#include "kit/task.h"
#include "kit/task_registry.h"

namespace tq::kit {
namespace {

// The tid identifies the thread to the handler and on removal; pthread_kill needs the pthread_t.
struct Entry {
  pthread_t thread;
  pid_t tid;
  std::string name;
};

std::mutex registry_mu;  // held for a whole dump, so no registered thread ends meanwhile
std::vector<Entry>& Registry() {
  // Never destroyed, so tasks still running while the process exits can use it.
  static auto* entries = new std::vector<Entry>();
  return *entries;
}

constexpr size_t kMaxFrames = 128;
// One slot serves all threads in turn. The dumper stores a tid in target; the thread with that tid
// fills frames and count, clears target and posts done.
struct Slot {
  std::atomic<pid_t> target{0};
  void* frames[kMaxFrames];
  std::atomic<size_t> count{0};
  sem_t done;
};
Slot* slot = nullptr;

void OnDumpSignal(int) {
  // The handler can interrupt code between a failed call and its look at errno, so errno is put
  // back at the end.
  const int saved = errno;
  // A handler that starts after the dumper gave up finds another target and writes nothing.
  if (slot != nullptr && slot->target.load() == static_cast<pid_t>(syscall(SYS_gettid))) {
    size_t n = boost::stacktrace::safe_dump_to(0, slot->frames, sizeof slot->frames);
    slot->count.store(n);
    slot->target.store(0);
    sem_post(&slot->done);
  }
  errno = saved;
}

int DumpSignal() { return SIGRTMIN + 4; }

void InstallDumpHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The slot and its semaphore exist before sigaction makes the handler reachable.
    slot = new Slot();
    sem_init(&slot->done, 0, 0);
    struct sigaction sa = {};
    sa.sa_handler = OnDumpSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(DumpSignal(), &sa, nullptr);
  });
}

}  // namespace

void detail::RegisterTaskThread(const std::string& name) {
  std::lock_guard<std::mutex> l(registry_mu);
  Registry().push_back({pthread_self(), static_cast<pid_t>(syscall(SYS_gettid)), name});
}

void detail::UnregisterTaskThread() {
  std::lock_guard<std::mutex> l(registry_mu);
  auto& r = Registry();
  const pid_t me = static_cast<pid_t>(syscall(SYS_gettid));
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i].tid == me) {
      r.erase(r.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

std::string AllTaskStacks() {
  InstallDumpHandler();
  std::lock_guard<std::mutex> l(registry_mu);
  const pid_t me = static_cast<pid_t>(syscall(SYS_gettid));
  std::string out = "task " + std::string(CurrentTaskName()) + " (the caller):\n" + CurrentStack(1);
  for (const Entry& e : Registry()) {
    if (e.tid == me) continue;
    out += "\ntask " + e.name + ":\n";
    // Drops a post left by a task that answered after its timeout; otherwise the next wait would
    // return before its own task has answered.
    while (sem_trywait(&slot->done) == 0) {
    }
    slot->count.store(0);
    slot->target.store(e.tid);
    if (pthread_kill(e.thread, DumpSignal()) != 0) {
      slot->target.store(0);
      out += "(gone)\n";
      continue;
    }
    timespec deadline{};
    // sem_timedwait takes an absolute CLOCK_REALTIME time, so retries after EINTR do not lengthen
    // the one second.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 1;
    int rc;
    while ((rc = sem_timedwait(&slot->done, &deadline)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      slot->target.store(0);
      out += "(no answer)\n";
      continue;
    }
    // The count includes a closing null frame; the first two frames are the handler and the
    // signal trampoline.
    const size_t stored = slot->count.load();
    // For example, 12 stored entries give n = 11 and skip = 2, so 9 frames are rendered from
    // frames[2] on. With n of 2 or less nothing is skipped.
    const size_t n = stored > 0 ? stored - 1 : 0;
    const size_t skip = n > 2 ? 2 : 0;
    out += detail::RenderFrames(const_cast<const void* const*>(slot->frames + skip), n - skip);
  }
  return out;
}

}  // namespace tq::kit
