/*
 * Checks the option before touching the runtime, then applies the chosen type's setting and loops
 * without end: sleep, capture, upload. The undo action sits in a scope object, so it runs on error
 * returns and exceptions alike. The type string both picks the capture and names the upload.
 */
#include "runtime/prof/profile.h"

#include <fmt/format.h>

#include <functional>
#include <string>
#include <utility>

#include "foundation/config/clamp.h"
#include "foundation/log/log.h"
#include "kit/gotext.h"

namespace tq::prof {
namespace {

constexpr int kMemProfileRate = 4096;
constexpr int kBlockProfileRate = 10;
constexpr int kMutexProfileFraction = 10;

// Runs its action when the loop returns (also when it is left by an exception).
class OnReturn {
 public:
  OnReturn() = default;
  OnReturn(const OnReturn&) = delete;
  OnReturn& operator=(const OnReturn&) = delete;
  // Goroutine and threadcreate set no action; calling an empty std::function would throw, and a
  // throw leaving a destructor ends the process.
  ~OnReturn() {
    if (fn_) fn_();
  }
  void Set(std::function<void()> fn) { fn_ = std::move(fn); }

 private:
  std::function<void()> fn_;
};

}  // namespace

kit::Error Profile(api::Client& client, uint64_t host, std::string_view agent,
                   std::string_view spec, Runtime* runtime, kit::Clock& clock) {
  const auto split = SplitProfileSpec(spec);
  if (!split) return kit::Error(fmt::format("prof: option '{}' isn't type/duration", spec));
  const std::string type(split->first);
  kit::Result<kit::Duration> parsed = kit::ParseDuration(split->second);
  if (!parsed.ok()) {
    return kit::Error(
        fmt::format("prof: bad duration in option '{}': {}", spec, parsed.error().text()));
  }
  kit::Duration interval = *parsed;

  Runtime& rt = runtime != nullptr ? *runtime : DefaultRuntime();
  const bool cpu = type == "cpu";
  OnReturn restore;
  if (cpu) {
    // Ends a capture that an exception cuts short. It also runs after a failed start, so
    // StopCPUProfile must accept being called with none running.
    restore.Set([&rt] {
      std::string discarded;
      rt.StopCPUProfile(&discarded);
    });
  } else if (type == "heap") {
    // The setter returns the old rate, so heap restores that value, while block and mutex go back
    // to 0.
    const int previous = rt.SetMemProfileRate(kMemProfileRate);
    restore.Set([&rt, previous] { rt.SetMemProfileRate(previous); });
  } else if (type == "block") {
    rt.SetBlockProfileRate(kBlockProfileRate);
    restore.Set([&rt] { rt.SetBlockProfileRate(0); });
  } else if (type == "mutex") {
    rt.SetMutexProfileFraction(kMutexProfileFraction);
    restore.Set([&rt] { rt.SetMutexProfileFraction(0); });
  } else if (type != "goroutine" && type != "threadcreate") {
    return kit::Error(fmt::format("prof: bad profile type in option '{}'", spec));
  }

  config::ClampOption("profiling", interval, kMinInterval, kMaxInterval);
  log::Printf("will send {} profile every {}", type, interval);

  std::string buf;
  for (;;) {
    if (cpu) {
      // Each pass starts a new capture, so work done during an upload falls in no CPU profile.
      kit::Status started = rt.StartCPUProfile();
      if (!started.ok()) {
        return kit::Error(
            fmt::format("prof: error starting CPU profile: {}", started.error().text()));
      }
    }
    clock.Sleep(interval);
    if (cpu) {
      rt.StopCPUProfile(&buf);
    } else {
      rt.WriteProfile(type, &buf);
    }
    api::Outcome out = client.Agents.SendProfile(host, agent, type, buf);
    if (!out.ok()) {
      log::Warnln("error sending", type, "profile:", *out.error);
    } else {
      log::Println("sent", type, "profile");
    }
    // The runtime appends to the buffer, so without this the second upload would carry the first
    // profile too.
    buf.clear();
  }
}

}  // namespace tq::prof
