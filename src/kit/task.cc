/*
 * Starts named threads and turns an exception that escapes one into a panic report and the end of
 * the process. On the new thread Go's wrapper sets the thread-local name, registers the thread for
 * stack dumps, runs the function under RunTopFrame and unregisters it. The terminate handler does
 * the same reporting for exceptions that escape elsewhere.
 */
#include "kit/task.h"

#include <pthread.h>
#include <unistd.h>

#include <exception>
#include <mutex>

#include "kit/coro.h"
#include "kit/exit.h"
#include "kit/panic.h"
#include "kit/task_registry.h"

namespace tq::kit {
namespace {

thread_local std::string current_name;

void OnTerminate() {
  std::exception_ptr e = std::current_exception();
  ReportPanic(CurrentTaskName(),
              e ? e : std::make_exception_ptr(Panic("terminate called without an exception")));
  Exit(kUnrecoveredPanicExitCode);
}

}  // namespace

Task& Task::operator=(Task&& other) {
  // Assigning to a std::thread that is still joinable would call std::terminate, so the old task
  // is let go first.
  if (thread_.joinable()) thread_.detach();
  name_ = std::move(other.name_);
  thread_ = std::move(other.thread_);
  return *this;
}

Task::~Task() {
  if (thread_.joinable()) thread_.detach();
}

void Task::Join() { thread_.join(); }

void InstallTerminateHandler() {
  static std::once_flag once;
  std::call_once(once, [] { std::set_terminate(OnTerminate); });
}

void RunTopFrame(std::string_view name, const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (...) {
    ReportPanic(name, std::current_exception());
    Exit(kUnrecoveredPanicExitCode);
  }
}

Task Go(std::string name, std::function<void()> fn) {
  InstallTerminateHandler();
  Task t;
  t.name_ = name;
  t.thread_ = std::thread([name = std::move(name), fn = std::move(fn)]() {
    current_name = name;
    // Linux limits thread names to 16 bytes including the closing null and rejects longer ones.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    detail::RegisterTaskThread(name);
    RunTopFrame(name, fn);
    detail::UnregisterTaskThread();
  });
  return t;
}

std::string_view CurrentTaskName() {
  // A coroutine task on an executor's thread goes by its own name.
  if (const detail::Root* root = detail::CurrentRoot(); root != nullptr && root->executor) {
    return root->name;
  }
  // On Linux the main thread's id equals the process id.
  if (current_name.empty() && gettid() == getpid()) return "main";
  return current_name;
}

}  // namespace tq::kit
