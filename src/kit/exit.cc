/*
 * Keeps flush functions in a mutex-guarded list; the first thread to claim `exiting` runs a copy
 * of that list while a detached timer thread bounds the time.
 */
#include "kit/exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tq::kit {
namespace {

struct Flushes {
  std::mutex mu;
  int next_id = 1;
  std::vector<std::pair<int, std::function<void()>>> fns;
};

Flushes& Registry() {
  static Flushes* f = new Flushes();  // never destroyed: used on the way out
  return *f;
}

// A default id matches no running thread, so it means no exit has begun.
std::atomic<std::thread::id> exiting{};
constexpr auto kFlushLimit = std::chrono::seconds(5);

}  // namespace

int RegisterFlush(std::function<void()> fn) {
  Flushes& r = Registry();
  std::lock_guard<std::mutex> l(r.mu);
  int id = r.next_id++;
  r.fns.emplace_back(id, std::move(fn));
  return id;
}

void UnregisterFlush(int id) {
  Flushes& r = Registry();
  std::lock_guard<std::mutex> l(r.mu);
  std::erase_if(r.fns, [id](const auto& p) { return p.first == id; });
}

void Exit(int code) {
  std::thread::id none{};
  const std::thread::id me = std::this_thread::get_id();
  // On failure the exchange stores the winner's id in `none`, ready to compare with `me`.
  if (!exiting.compare_exchange_strong(none, me)) {
    if (none == me) _exit(code);  // called from a flush function
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  // A flush that hangs (a stuck log device) must not keep the process alive.
  try {
    // Started before `mu` is taken, so the limit also covers waiting for the lock and fflush.
    std::thread([code] {
      std::this_thread::sleep_for(kFlushLimit);
      _exit(code);
    }).detach();
  } catch (...) {
  }
  // Copied so that `mu` is free during the calls; a function that unregisters itself would
  // otherwise deadlock.
  std::vector<std::function<void()>> fns;
  {
    Flushes& r = Registry();
    std::lock_guard<std::mutex> l(r.mu);
    for (auto& p : r.fns) fns.push_back(p.second);
  }
  for (auto& fn : fns) {
    try {
      fn();
    } catch (...) {
    }
  }
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace tq::kit
