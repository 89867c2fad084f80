// Tasks: threads started with a name, whose top frame catches everything.
//
// An exception that escapes a task's function is a panic nobody recovered: the task's top frame
// reports it (ReportPanic: "PANIC:", the value and the stack of the throw) and ends the process
// with status 2 through Exit. Supervised tasks catch their own panics before that (the
// panic-tolerant runner).
#ifndef TQ_KIT_TASK_H_
#define TQ_KIT_TASK_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace tq::kit {

inline constexpr int kUnrecoveredPanicExitCode = 2;

// A handle on a started task. Destroying it without Join lets the task run on (detached).
class Task {
 public:
  Task() = default;
  Task(Task&&) = default;
  Task& operator=(Task&& other);
  ~Task();

  bool Joinable() const { return thread_.joinable(); }
  // REQUIRES: Joinable() and not called from the task itself.
  void Join();
  const std::string& name() const { return name_; }

 private:
  friend Task Go(std::string name, std::function<void()> fn);
  std::string name_;
  std::thread thread_;
};

// Starts `fn` on a new task named `name` (also the thread's name as the system shows it,
// cut to 15 bytes).
Task Go(std::string name, std::function<void()> fn);

// Runs `fn` as a task's top frame does, on the calling thread: an escaping exception is
// reported under `name` and ends the process with status 2.
void RunTopFrame(std::string_view name, const std::function<void()>& fn) noexcept;

// The name of the calling task ("main" for the thread that ran main, "" for threads not started
// with Go).
std::string_view CurrentTaskName();

// The stacks of every running task started with Go, of the main thread once it called
// InstallTerminateHandler, and of the caller, one block per task headed "task <name>:". Each
// other task is interrupted briefly by a signal to take its stack; one that does not answer
// within a second is listed as such.
std::string AllTaskStacks();

// Installs a terminate handler that reports an exception escaping any thread (also threads
// not started with Go) as an unrecovered panic. Go calls it on first use; main may call it early.
void InstallTerminateHandler();

}  // namespace tq::kit

#endif  // TQ_KIT_TASK_H_
