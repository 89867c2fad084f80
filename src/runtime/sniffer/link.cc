/*
 * Keeps a connection to a peer process alive on a socket path and runs a set of functions over it,
 * each in its own task. A loop either accepts peers or dials one; when the connection ends or is
 * replaced, it waits for the old tasks and starts the remaining functions again on a new
 * connection. A watcher task turns a stop request or the exit signal into closed sockets and, once
 * the tasks are gone, a closed done channel. A function that sends metric records and helpers that
 * decode connection records sit on top.
 */
#include "runtime/sniffer/link.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "foundation/common/paths.h"
#include "foundation/log/log.h"
#include "foundation/log/syserror.h"
#include "kit/select.h"
#include "kit/task.h"
#include "kit/waitgroup.h"
#include "runtime/robust/robust.h"
#include "runtime/sniffer/gob_encoder.h"
#include "transport/checkin/checkin.h"

namespace tq::sniffer {

// Only the caller that finds the counter at 0 closes the channel, so several tasks may race to
// close one signal.
bool multicloseChanType::Close() {
  if (exiting.fetch_add(1) != 0) return false;
  Ch.Close(Name);
  return true;
}

namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(250);
constexpr uint64_t kWarnEvery = 240;

// The directory part of a path as Go's filepath.Dir gives it: everything before the last "/",
// cleaned; "." when there is no "/".
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return common::CleanPath(std::string_view(path).substr(0, slash + 1));
}

// Makes `dir` with mode `mode` and its missing parents with mode 0755.
kit::Status MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return kit::Ok();
    return log::SysError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = DirOf(dir);
  // The recursion ends at the root, at the working directory, or where DirOf no longer shortens
  // the path.
  if (parent != dir && parent != "." && parent != "/") {
    if (kit::Status made = MakeDirs(parent, 0755); !made.ok()) return made;
  }
  // EEXIST is accepted because another process may make the directory after the stat above.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return log::SysError("mkdir", dir, errno);
  return kit::Ok();
}

// A peer is served only when it runs as this process's user or as root.
bool PeerAllowed(const Conn& conn, const std::string& path) {
  kit::Result<uid_t> uid = conn.PeerUid();
  if (!uid.ok()) {
    log::Warnln("refusing connection on", path + ":", uid.error());
    return false;
  }
  if (*uid == ::geteuid() || *uid == 0) return true;
  log::Warnf("refusing connection on {} from uid {}: not this agent's user or root", path, *uid);
  return false;
}

// The link: its settings, and the state its tasks share under `mu`.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(std::string path, std::string checkin_name, bool active, std::vector<CommFunc> funcs,
       LinkChannels channels)
      : path_(std::move(path)),
        checkin_(std::move(checkin_name)),
        active_(active),
        funcs_(std::move(funcs)),
        ch_(std::move(channels)) {}

  void Body();

 private:
  // What one run of the body (the runner may run it again after a panic) shares.
  struct Run {
    std::shared_ptr<multicloseChanType> exit;
    std::shared_ptr<multicloseChanType> restart;  // the current restart signal
    std::shared_ptr<Listener> listener;
    std::shared_ptr<Conn> pending;  // accepted, not yet in use
    std::shared_ptr<Conn> current;  // the one the functions run on
    // Counts the running functions and, on the listening side, the accept in progress.
    kit::WaitGroup wg;
    uint64_t failures = 0;
  };

  void CheckIn(std::string_view status) const {
    if (!checkin_.empty()) checkin::Update(checkin_, status, "");
  }
  void ListenLoop(const std::shared_ptr<Run>& run);
  void DialLoop(const std::shared_ptr<Run>& run);
  void StartWatcher(const std::shared_ptr<Run>& run);
  // REQUIRES: mu_ held. Drops the functions that have finished for good; closes the exit
  // signal when none is left.
  void DropFinishedLocked(Run& run);
  // REQUIRES: mu_ held and `conn` set. Starts one task per remaining function on `conn` with
  // a new restart signal named `restart_name`.
  void StartFunctionsLocked(const std::shared_ptr<Run>& run, const std::shared_ptr<Conn>& conn,
                            const char* restart_name);
  void Failed(Run& run, const kit::Error& error, std::string_view what);
  void CloseDone();

  const std::string path_;
  const std::string checkin_;
  const bool active_;
  std::mutex mu_;
  std::vector<CommFunc> funcs_;  // an empty entry: finished for good
  LinkChannels ch_;
  // Belongs to the link and not to Run: each run has a watcher that closes done, and the channel
  // is to be closed once.
  std::once_flag done_once_;
};

void Link::Body() {
  CheckIn("Started");
  // A rerun gets fresh signals and a failure count of 0, but funcs_ keeps its state, so functions
  // that are done stay done.
  auto run = std::make_shared<Run>();
  run->exit = std::make_shared<multicloseChanType>(active_ ? "intActive" : "intPassive");
  if (active_) {
    DialLoop(run);
  } else {
    ListenLoop(run);
  }
  run->exit->Close();
  CheckIn("Exited");
}

void Link::ListenLoop(const std::shared_ptr<Run>& run) {
  const std::string dir = DirOf(path_);
  // The socket needs a directory below the root: "ipc" gives "." and "/ipc" gives "/", and both
  // are refused.
  if (dir == "." || dir.ends_with('/')) log::Fatalln("invalid socket path", path_);
  // A socket file left by an earlier process would make listening fail. If removing it works, the
  // directory exists; if not, the directory may be what is missing.
  if (::remove(path_.c_str()) != 0) {
    if (kit::Status st = MakeDirs(dir, 0700); !st.ok()) log::Fatalln("error creating run dir:", st);
  }
  kit::Result<std::shared_ptr<Listener>> listener = Listener::Listen(path_);
  if (!listener.ok()) log::Fatalln(listener.error());
  struct CloseListener {
    Listener& l;
    ~CloseListener() { l.Close(); }
  } close_listener{**listener};
  {
    std::lock_guard lock(mu_);
    run->listener = *listener;
    run->restart = std::make_shared<multicloseChanType>("restartPassive");
  }
  StartWatcher(run);

  while (!run->exit->Closed()) {
    {
      std::lock_guard lock(mu_);
      // From the second pass on, functions may already be running on pending, which now becomes
      // current. The extra count below keeps the watcher from closing done while this loop is
      // still accepting.
      run->current = std::exchange(run->pending, nullptr);
      run->wg.Add(1);
    }
    kit::Result<std::shared_ptr<Conn>> conn = kit::Error("EOF");
    for (;;) {
      conn = run->listener->Accept();
      if (!conn.ok() || PeerAllowed(**conn, path_)) break;
      (*conn)->Close();
    }
    {
      std::lock_guard lock(mu_);
      run->wg.Done();
      if (conn.ok()) {
        // The watcher empties both slots under mu_ after exit closes. A connection parked after
        // that would be left open, so exit is checked under the same lock.
        if (run->exit->Closed()) {
          (*conn)->Close();
        } else {
          run->pending = *conn;
        }
      }
      // One peer at a time: the functions of the replaced connection end on its errors.
      if (run->current) run->current->Close();
      run->current = nullptr;
    }
    // mu_ must be free here: a function that ends takes it to handle its exit code before it
    // leaves the group.
    run->wg.Wait();
    {
      std::lock_guard lock(mu_);
      DropFinishedLocked(*run);
    }
    if (run->exit->Closed()) break;
    if (!conn.ok()) {
      Failed(*run, conn.error(), "error accepting connection:");
      continue;
    }
    CheckIn("OK");
    std::lock_guard lock(mu_);
    if (run->pending && !run->exit->Closed()) {
      StartFunctionsLocked(run, run->pending, "restartPassive2");
    }
  }
}

void Link::DialLoop(const std::shared_ptr<Run>& run) {
  {
    std::lock_guard lock(mu_);
    run->restart = std::make_shared<multicloseChanType>("restartActive");
  }
  StartWatcher(run);
  for (;;) {
    run->wg.Wait();
    std::optional<kit::Error> error;
    {
      std::lock_guard lock(mu_);
      DropFinishedLocked(*run);
      if (run->current) run->current->Close();
      run->current = nullptr;
      run->restart->Close();
      if (!run->exit->Closed()) {
        // Dialing under mu_ keeps the watcher out between the exit check and the store, so it will
        // find and close a connection made here.
        kit::Result<std::shared_ptr<Conn>> conn = Dial(path_);
        if (conn.ok()) {
          run->current = *conn;
        } else {
          error = conn.error();
        }
      }
    }
    if (run->exit->Closed()) break;
    // Handled after mu_ is released, since Failed pauses and the watcher needs the lock to shut
    // down.
    if (error) {
      Failed(*run, *error, "error dialing connection:");
      continue;
    }
    CheckIn("OK");
    std::lock_guard lock(mu_);
    if (run->current && !run->exit->Closed()) {
      StartFunctionsLocked(run, run->current, "restartActive2");
    }
  }
}

void Link::Failed(Run& run, const kit::Error& error, std::string_view what) {
  CheckIn("Error");
  // A success does not reset the count, and the first 239 failures are not logged. In a lasting
  // outage 240 pauses of 250 ms put about a minute between warnings.
  if (++run.failures % kWarnEvery == 0) log::Warnln(what, error);
  // Waiting on the exit channel in place of a plain sleep lets an exit cut the pause short.
  run.exit->Ch.WaitFor(kRetryPause);
}

void Link::DropFinishedLocked(Run& run) {
  // Erasing shifts indices, so no function task may be running: with entries 0 to 2 and entry 1
  // finished, a task for entry 2 would afterwards write past the end.
  std::erase_if(funcs_, [](const CommFunc& f) { return !f; });
  if (funcs_.empty()) run.exit->Close();
}

void Link::StartFunctionsLocked(const std::shared_ptr<Run>& run, const std::shared_ptr<Conn>& conn,
                                const char* restart_name) {
  run->restart = std::make_shared<multicloseChanType>(restart_name);
  for (size_t i = 0; i < funcs_.size(); ++i) {
    if (!funcs_[i]) continue;
    // Counted before the task starts, so a Wait cannot miss a task that has yet to run.
    run->wg.Add(1);
    kit::Go("link.func" + std::to_string(i),
            [self = shared_from_this(), run, i, fn = funcs_[i], conn, restart = run->restart] {
              // Declared before the lock, so it is destroyed after it: the group is told once mu_
              // is free. It also counts down when fn throws.
              struct Done {
                kit::WaitGroup& wg;
                ~Done() { wg.Done(); }
              } done{run->wg};
              const CommFuncExitcode code = fn(conn, restart->Ch);
              std::lock_guard lock(self->mu_);
              switch (code) {
                // Closing both ends the sibling functions too. The dialing side then dials again;
                // the listening side waits for its next peer.
                case CommFuncRestart:
                  conn->Close();
                  run->restart->Close();
                  break;
                case CommFuncDone: {
                  // The slot is emptied and not erased, because the other tasks still use their
                  // indices.
                  self->funcs_[i] = nullptr;
                  bool none_left = true;
                  for (const CommFunc& f : self->funcs_) none_left = none_left && !f;
                  // The listening loop is blocked in Accept and needs exit, through the watcher,
                  // to wake it. The dialing loop wakes when the group empties and closes exit in
                  // DropFinishedLocked.
                  if (!self->active_ && none_left) run->exit->Close();
                  break;
                }
                case CommFuncExitLink:
                  conn->Close();
                  run->restart->Close();
                  run->exit->Close();
                  break;
                // The function stays in funcs_ and runs again on the next connection.
                default:
                  break;
              }
            });
  }
}

void Link::StartWatcher(const std::shared_ptr<Run>& run) {
  kit::Go("link.stopwatch", [self = shared_from_this(), run] {
    bool stop_asked = false;
    kit::Select()
        .Recv(run->exit->Ch, [] {})
        .Recv(*self->ch_.stop, [&](std::optional<bool>) { stop_asked = true; })
        .Wait();
    if (stop_asked) run->exit->Close();
    {
      std::lock_guard lock(self->mu_);
      if (run->listener) run->listener->Close();
      for (std::shared_ptr<Conn>* slot : {&run->pending, &run->current}) {
        if (*slot) (*slot)->Close();
        *slot = nullptr;
      }
      run->restart->Close();
    }
    // Done tells the owner that the functions have returned, so it is closed only after this wait.
    run->wg.Wait();
    self->CloseDone();
  });
}

void Link::CloseDone() {
  std::call_once(done_once_, [&] { ch_.done->Close(); });
}

}  // namespace

LinkChannels ConnectAgents(std::string path, std::string checkin_name, bool active,
                           LinkRunner runner, std::vector<CommFunc> funcs) {
  LinkChannels ch{std::make_shared<BoolChan>(0), std::make_shared<BoolChan>(0)};
  if (funcs.empty()) {
    ch.done->Close();
    return ch;
  }
  auto link = std::make_shared<Link>(std::move(path), std::move(checkin_name), active,
                                     std::move(funcs), ch);
  std::function<void()> body = [link] { link->Body(); };
  if (runner) {
    runner(std::move(body));
  } else {
    kit::Go("ConnectAgents", [body = std::move(body)] { robust::Run(body); });
  }
  return ch;
}

std::string SnifferSocketPath(std::string_view run_dir, std::string_view program,
                              uint64_t host_id) {
  std::string dir(run_dir);
  // An empty run_dir gets no slash, so the path stays relative and does not move to the root. With
  // "/run/tq", "db" and 7 the result is "/run/tq/db_7/ipc".
  if (!dir.empty()) dir += '/';
  return common::CleanPath(dir + std::string(program) + "_" + std::to_string(host_id) + "/ipc");
}

ctsChannels ConnectToSniffer(std::vector<CommFunc> funcs, std::string_view run_dir,
                             std::string_view program, uint64_t host_id) {
  LinkChannels ch = ConnectAgents(
      SnifferSocketPath(run_dir, program, host_id), "connectToSniffer", false,
      [](std::function<void()> body) { robust::GoRobust("connectToSniffer", std::move(body)); },
      std::move(funcs));
  return ctsChannels{ch.stop, ch.done};
}

CommFunc GetMetricAgentDataSenderFunc(std::shared_ptr<kit::Chan<MetricAgentData>> records) {
  // A record taken for a connection that could not carry it goes first on the next one.
  struct Carry {
    std::mutex mu;
    std::optional<MetricAgentData> record;
  };
  // Shared by pointer because the link copies the function for each connection; a record held by
  // value would be lost with the copy.
  auto carry = std::make_shared<Carry>();
  return [records = std::move(records), carry](const std::shared_ptr<Conn>& conn,
                                               kit::Signal& restart) -> CommFuncExitcode {
    // A gob stream defines its types before their first use, so each connection needs a new
    // encoder.
    GobEncoder enc(*conn);
    for (;;) {
      std::optional<MetricAgentData> record;
      {
        std::lock_guard lock(carry->mu);
        record = std::exchange(carry->record, std::nullopt);
      }
      if (!record) {
        bool restarting = false;
        bool closed = false;
        kit::Select()
            .Recv(restart, [&] { restarting = true; })
            .Recv(*records,
                  [&](std::optional<MetricAgentData> r) {
                    closed = !r;
                    record = std::move(r);
                  })
            .Wait();
        if (restarting) return CommFuncRestart;
        if (closed) return CommFuncExitLink;
      }
      if (kit::Status st = enc.Encode(*record); !st.ok()) {
        log::Warnln("error encoding attr:", st);
        std::lock_guard lock(carry->mu);
        carry->record = std::move(record);
        return CommFuncRestart;
      }
    }
  };
}

namespace {

// Decimal digits only (a sign is allowed only where `sign` says), as Go's base-10 parsing.
template <class T>
std::optional<T> ParseDecimal(std::string_view s, bool sign) {
  if (sign && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || (!sign && s.front() == '-')) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The whole text must be used up, so "12a" fails, and so does a number too large for T.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Decoding is all or nothing: a failed check gives empty strings and zeros. Name "h" with the five
// lines a, b, c, 5432 and 1 in Value gives (a, h, b, c, 5432, 1).
std::tuple<std::string, std::string, std::string, std::string, uint64_t, int64_t> DecodeConninfo(
    const MetricAgentData& data) {
  if (data.Type != MetricAgentDataConninfo) return {};
  std::vector<std::string_view> parts;
  std::string_view rest = data.Value;
  // Empty parts are kept and a trailing newline adds one, so five lines that end in a newline make
  // six parts and are refused below.
  for (;;) {
    const size_t nl = rest.find('\n');
    parts.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (parts.size() != 5 || parts[0].empty()) return {};
  const std::optional<int64_t> fifth = ParseDecimal<int64_t>(parts[4], true);
  if (!fifth || *fifth < 0) return {};
  const std::optional<uint64_t> fourth = ParseDecimal<uint64_t>(parts[3], false);
  if (!fourth) return {};
  return {std::string(parts[0]), data.Name, std::string(parts[1]),
          std::string(parts[2]), *fourth,   *fifth};
}

// Looks at the type alone, so it gives the name even when Value does not decode.
std::string DecodeConninfoHost(const MetricAgentData& data) {
  return data.Type == MetricAgentDataConninfo ? data.Name : std::string();
}

// A record that does not decode yields 0 as its last element and so counts as not important.
bool IsConninfoImportant(const MetricAgentData& data) {
  return std::get<5>(DecodeConninfo(data)) != 0;
}

}  // namespace tq::sniffer
