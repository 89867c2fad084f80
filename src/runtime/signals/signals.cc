/*
 * Turns termination signals into an orderly exit. A signal travels from OnSignal through a pipe to
 * the "signals" task, then through a one-slot channel to the task that called
 * HandleStandardSignals, so that real work runs outside the signal context. TerminationHandler
 * then starts the event and the shutdown function on tasks of their own and waits for both against
 * one deadline. Those tasks share a reference-counted RunState with the waiter, because either may
 * still be running when the wait ends.
 */
#include "runtime/signals/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include "foundation/log/log.h"
#include "foundation/log/syserror.h"
#include "kit/chan.h"
#include "kit/exit.h"
#include "kit/panic.h"
#include "kit/select.h"
#include "kit/signal.h"
#include "kit/task.h"
#include "transport/checkin/checkin.h"

namespace tq::signals {
namespace {

constexpr int kStandardSignals[] = {SIGHUP, SIGINT, SIGTERM};

// The write end of the signal pipe, read by the kernel's signal handler (lock-free).
std::atomic<int> g_wake_fd{-1};
// An atomic that used a lock inside could deadlock if the signal interrupted the thread holding
// it.
static_assert(std::atomic<int>::is_always_lock_free);

// Runs in the async-signal context: only a write to the pipe. A full pipe drops the signal.
void OnSignal(int signal) {
  // The handler can interrupt code between a failed call and its reading of errno, so write must
  // not leave a changed value behind.
  const int saved = errno;
  const int fd = g_wake_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    // One byte is enough for the signals subscribed here: SIGTERM, the largest, is 15.
    const unsigned char b = static_cast<unsigned char>(signal);
    ssize_t n = write(fd, &b, 1);
    (void)n;
  }
  errno = saved;
}

// `mu` guards both fields below it. A non-null `signals` also serves as the mark that the
// subscription is complete.
struct Subscription {
  std::mutex mu;
  kit::Chan<int>* signals = nullptr;  // made once, never destroyed
  std::string fatal_exit_msg;
};

// Allocated on the heap and never deleted, so no static destructor can take it away from tasks
// still running during exit.
Subscription& Sub() {
  static Subscription* s = new Subscription();  // used until the process ends
  return *s;
}

// Sets up the pipe, the signal handlers and the task that feeds `ch`. Panics on failure.
void Subscribe(kit::Chan<int>* ch) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw kit::Panic(log::SysError("pipe2", "signal pipe", errno).text());
  }
  // The kernel's handler must never block on a full pipe.
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  // Stored before any handler is installed, so OnSignal finds a usable descriptor from its first
  // call.
  g_wake_fd.store(fds[1], std::memory_order_relaxed);

  // The write end stays open, so read blocks between signals instead of reporting end of file.
  // Another read error ends the loop and closes the channel, which in turn ends the subscriber's
  // Recv loop.
  kit::Go("signals", [rd = fds[0], ch] {
    for (;;) {
      unsigned char b = 0;
      const ssize_t n = read(rd, &b, 1);
      if (n == 1) {
        // TrySend keeps this task draining the pipe even while the subscriber is busy in its
        // handler.
        ch->TrySend(static_cast<int>(b));  // the slot is full: the signal is dropped
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    ch->Close();
  });

  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  // Restarts many interrupted system calls, so code elsewhere sees fewer EINTR failures.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  // Blocks all three signals while OnSignal runs, so one of them can't interrupt the handling of
  // another on the same thread.
  for (int s : kStandardSignals) sigaddset(&sa.sa_mask, s);
  // Installed last: once a handler replaces the default action, the pipe and its reader must
  // already be there to carry the signal on.
  for (int s : kStandardSignals) {
    if (sigaction(s, &sa, nullptr) != 0) {
      throw kit::Panic(log::SysError("sigaction", SignalName(s), errno).text());
    }
  }
}

// Done signals and results shared with the event and shutdown tasks, which may outlive the
// handler's wait.
struct RunState {
  kit::Signal event_done;
  kit::Signal shutdown_done;
  std::atomic<bool> event_sent{false};
  std::atomic<bool> clean{false};
  std::atomic<bool> panicked{false};
};

std::string EventTag(const RunState& st) {
  return st.event_sent.load() ? "[event:sent]" : "[event:failed]";
}

std::string ShutdownTag(const RunState& st) {
  // Tested first because a throw leaves `clean` false, which would otherwise read as
  // "[extra:dirty]".
  if (st.panicked.load()) return "[extra:panic]";
  return st.clean.load() ? "[extra:clean]" : "[extra:dirty]";
}

}  // namespace

std::string SignalName(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", signal);
  }
}

void HandleStandardSignals(const std::function<void(int signal)>& handler) {
  kit::Chan<int>* ch = nullptr;
  {
    // The lock spans the check and the whole setup, so two concurrent callers can't both
    // subscribe. It is released before the receive loop; otherwise Subscribed and GetFatalExitMsg
    // would block for good.
    Subscription& s = Sub();
    std::lock_guard<std::mutex> l(s.mu);
    if (s.signals != nullptr) throw kit::Panic("HandleStandardSignals called twice");
    ch = new kit::Chan<int>(1);
    Subscribe(ch);
    // Set only after Subscribe has returned, so Subscribed never reports true while handlers are
    // still being installed, and stays false if the setup throws.
    s.signals = ch;
  }
  while (std::optional<int> signal = ch->Recv()) handler(*signal);
}

bool Subscribed() {
  Subscription& s = Sub();
  std::lock_guard<std::mutex> l(s.mu);
  return s.signals != nullptr;
}

std::string GetFatalExitMsg() {
  Subscription& s = Sub();
  std::lock_guard<std::mutex> l(s.mu);
  return s.fatal_exit_msg;
}

void Progress::Set(std::string text) {
  SetValue([text = std::move(text)] { return text; });
}

void Progress::SetValue(std::function<std::string()> text_of) {
  std::lock_guard<std::mutex> l(mu_);
  text_of_ = std::move(text_of);
}

std::string Progress::Text() const {
  std::function<std::string()> text_of;
  {
    // Only the copy is made under the lock. The function runs outside it, so slow text doesn't
    // hold up Set, and a function that uses this Progress doesn't deadlock.
    std::lock_guard<std::mutex> l(mu_);
    text_of = text_of_;
  }
  if (!text_of) return "<nil>";
  try {
    return text_of();
  } catch (...) {
    return "panic";
  }
}

TerminationHandler::TerminationHandler(std::shared_ptr<api::Client> client, uint64_t host_id,
                                       std::string program_name, std::string version,
                                       ShutdownFunc shutdown, kit::Clock& clock)
    : client_(std::move(client)),
      host_id_(host_id),
      program_name_(std::move(program_name)),
      version_(std::move(version)),
      shutdown_(std::move(shutdown)),
      clock_(clock) {}

TerminationHandler::Tags TerminationHandler::Run(int signal) {
  // Taken before anything starts, and kept for the whole wait: the two tasks share one limit
  // rather than getting 5.5 s each.
  const kit::Instant deadline = clock_.After(kShutdownLimit);
  auto st = std::make_shared<RunState>();

  std::string message = fmt::format("{} {} stopped: signal received ({})", program_name_, version_,
                                    SignalName(signal));
  // The task captures copies and no `this`, so it doesn't depend on the handler's lifetime after a
  // timeout.
  kit::Go("shutdownEvent", [st, client = client_, host = host_id_, message = std::move(message)] {
    try {
      // Without a client the left side is true and nothing is sent. A throw leaves the initial
      // false, which gives "[event:failed]".
      st->event_sent.store(client == nullptr || checkin::SendShutdownEvent(*client, host, message));
    } catch (...) {
      log::Warnln("shutdown event:", kit::PanicValue(std::current_exception()));
    }
    st->event_done.Close();
  });

  if (shutdown_) {
    kit::Go("shutdownAgent", [st, fn = shutdown_, progress = progress_, signal] {
      try {
        st->clean.store(fn(signal, *progress));
      } catch (...) {
        const std::exception_ptr e = std::current_exception();
        st->panicked.store(true);
        log::WriteWithStack(log::kInfo, "EXIT CLEANUP PANIC: " + kit::PanicValue(e),
                            kit::PanicStack(e));
      }
      // Reached after a throw as well, so a panic ends the wait early instead of using up the
      // limit.
      st->shutdown_done.Close();
    });
  }

  // The event starts as timed out and is overwritten only if it finishes; the extra tag stays
  // empty when there is no shutdown function.
  Tags tags{"[event:timeout]", ""};
  bool await_event = true;
  bool await_shutdown = static_cast<bool>(shutdown_);
  // Each pass selects only on what is still awaited, since a closed signal would be ready again at
  // once. If the event ends after 1 s and the shutdown function hangs, the second pass waits the
  // remaining 4.5 s for the shutdown alone.
  while (await_event || await_shutdown) {
    kit::Select sel;
    if (await_event) {
      sel.Recv(st->event_done, [&] {
        tags.event = EventTag(*st);
        await_event = false;
      });
    }
    if (await_shutdown) {
      sel.Recv(st->shutdown_done, [&] {
        tags.extra = ShutdownTag(*st);
        await_shutdown = false;
      });
    }
    sel.Deadline(deadline, clock_);
    if (sel.Wait() != kit::kSelectTimedOut) continue;
    // The limit: what finished by now still counts as finished.
    if (await_event && st->event_done.Closed()) tags.event = EventTag(*st);
    // Done is checked once more because a task may finish just as the deadline fires. The progress
    // text is made only if the function is still running.
    if (await_shutdown) {
      tags.extra = st->shutdown_done.Closed() ? ShutdownTag(*st)
                                              : "[extra:timeout:" + progress_->Text() + "]";
    }
    break;
  }
  return tags;
}

void TerminationHandler::Handle(int signal) {
  const Tags tags = Run(signal);
  // Logged after Run, as the tags are known only then, and before Exit ends the process.
  log::PrintlnLast(program_name_, "version", version_, "exiting on", SignalName(signal), tags.event,
                   tags.extra);
  kit::Exit(0);
}

void HandleStandardSignals(std::shared_ptr<api::Client> client, uint64_t host_id,
                           std::string program_name, std::string version, ShutdownFunc shutdown) {
  TerminationHandler handler(std::move(client), host_id, std::move(program_name),
                             std::move(version), std::move(shutdown));
  // Capturing by reference works because the inner call runs the handler on this same task, while
  // this frame is still alive.
  HandleStandardSignals([&handler](int signal) { handler.Handle(signal); });
}

}  // namespace tq::signals
