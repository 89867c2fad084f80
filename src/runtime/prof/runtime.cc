/*
 * Implements the runtime for a build without gperftools. Task stacks and threads are written as
 * real text, while heap, block and mutex yield a fixed one-line notice and a CPU start fails,
 * which ends the profile loop. Two helpers stand beside it: one splits the option, the other
 * decides once per process whether it was restarted for heap profiles.
 */
#include "runtime/prof/runtime.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kit/task.h"

namespace tq::prof {
namespace {

// The threads of this process, in order of their ids: "threadcreate profile: total N", then
// one line per thread with its id and name.
std::string ThreadsText() {
  std::vector<std::pair<long, std::string>> threads;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) {
      char* end = nullptr;
      const long tid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0') continue;  // "." and ".."
      std::string name;
      // A thread may exit after its entry is read; the open then fails, and it is still listed and
      // counted with an empty name.
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::getline(comm, name);
      threads.emplace_back(tid, std::move(name));
    }
    closedir(d);
  }
  // Directory order isn't guaranteed; the ids are numbers, so 9 sorts before 10.
  std::sort(threads.begin(), threads.end());
  std::string out = "threadcreate profile: total " + std::to_string(threads.size()) + "\n";
  for (const auto& [tid, name] : threads) out += std::to_string(tid) + " " + name + "\n";
  return out;
}

}  // namespace

kit::Status PlatformRuntime::StartCPUProfile() {
  return kit::Error("CPU profiles are not available in this build (no gperftools)");
}

void PlatformRuntime::StopCPUProfile(std::string* /*out*/) {}

// Only stores the rate and returns the one it replaces, which the heap loop puts back at its end.
int PlatformRuntime::SetMemProfileRate(int rate) { return mem_rate_.exchange(rate); }

void PlatformRuntime::SetBlockProfileRate(int /*rate*/) {}

void PlatformRuntime::SetMutexProfileFraction(int /*rate*/) {}

// Accepts exactly one slash: "cpu/30s" splits at 3 into "cpu" and "30s". Empty halves pass, so
// "/30s" gives an empty type for the caller to reject. Both views point into `spec`, which must
// outlive them.
std::optional<std::pair<std::string_view, std::string_view>> SplitProfileSpec(
    std::string_view spec) {
  const size_t slash = spec.find('/');
  if (slash == std::string_view::npos || spec.find('/', slash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::make_pair(spec.substr(0, slash), spec.substr(slash + 1));
}

bool StartedAnewForHeapProfiles() {
  static const bool started_anew = [] {
    const char* marker = std::getenv(kRestartMarker);
    // Compared before unsetenv, since `marker` points into the environment. A process id survives
    // exec but differs in a child, so an inherited marker doesn't match.
    const bool ours = marker != nullptr && marker == std::to_string(getpid());
    unsetenv(kRestartMarker);
    return ours;
  }();
  return started_anew;
}

bool PlatformRuntime::WriteProfile(std::string_view name, std::string* out) {
  if (name == "goroutine") {
    out->append(kit::AllTaskStacks());
  } else if (name == "threadcreate") {
    out->append(ThreadsText());
  } else if (name == "heap") {
    out->append("heap profile: not available in this build (no gperftools)\n");
  } else if (name == "block" || name == "mutex") {
    out->append(name).append(" profile: not recorded by this agent\n");
  } else {
    return false;
  }
  return true;
}

}  // namespace tq::prof
