// The runtime behind the profiler: gperftools' CPU and heap profilers when the build has them
// (TQ_HAVE_GPERFTOOLS), the platform's own kinds otherwise. Nothing links them: the CPU profiler
// is loaded at the first CPU profile, and the heap profiler comes with gperftools' malloc, which
// only a process started with it preloaded has (RestartForHeapProfiles).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/log/log.h"
#include "foundation/log/syserror.h"
#include "runtime/prof/runtime.h"

#ifdef TQ_HAVE_GPERFTOOLS
#include <dirent.h>
#include <dlfcn.h>
#include <linux/close_range.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>
#endif

namespace tq::prof {

#ifdef TQ_HAVE_GPERFTOOLS
namespace {

// gperftools' CPU profiler, a library of its own loaded on first use.
constexpr char kCpuProfilerLibrary[] = "libprofiler.so.0";
// gperftools' malloc with its heap profiler: it must be the process's allocator from the start.
constexpr char kHeapProfilerLibrary[] = "libtcmalloc.so.4";
constexpr char kHeapProfilerMissing[] =
    "heap profile: not available: the agent runs without gperftools' malloc (libtcmalloc.so.4)\n";

struct CpuProfilerApi {
  int (*start)(const char* path) = nullptr;
  void (*stop)() = nullptr;
};

// The CPU profiler's entry points, or the loader's reason why there are none.
const kit::Result<CpuProfilerApi>& CpuProfiler() {
  static const kit::Result<CpuProfilerApi>* const api = [] {
    void* lib = dlopen(kCpuProfilerLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      return new kit::Result<CpuProfilerApi>(
          kit::Error(std::string("the CPU profiler could not be loaded: ") +
                     (why ? why : kCpuProfilerLibrary)));
    }
    CpuProfilerApi a;
    a.start = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "ProfilerStart"));
    a.stop = reinterpret_cast<void (*)()>(dlsym(lib, "ProfilerStop"));
    if (a.start == nullptr || a.stop == nullptr) {
      return new kit::Result<CpuProfilerApi>(
          kit::Error(std::string(kCpuProfilerLibrary) + " lacks ProfilerStart/ProfilerStop"));
    }
    return new kit::Result<CpuProfilerApi>(a);
  }();
  return *api;
}

struct HeapProfilerApi {
  void (*start)(const char* prefix) = nullptr;
  void (*stop)() = nullptr;
  int (*running)() = nullptr;
  char* (*get)() = nullptr;
};

// The heap profiler's entry points when the process's malloc has them, else nullptr.
const HeapProfilerApi* HeapProfiler() {
  static const HeapProfilerApi* const api = []() -> const HeapProfilerApi* {
    HeapProfilerApi a;
    a.start = reinterpret_cast<void (*)(const char*)>(dlsym(RTLD_DEFAULT, "HeapProfilerStart"));
    a.stop = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "HeapProfilerStop"));
    a.running = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
    a.get = reinterpret_cast<char* (*)()>(dlsym(RTLD_DEFAULT, "GetHeapProfile"));
    if (a.start == nullptr || a.stop == nullptr || a.running == nullptr || a.get == nullptr) {
      return nullptr;
    }
    return new HeapProfilerApi(a);
  }();
  return api;
}

// A new directory only this user can enter, under $TMPDIR or /tmp.
kit::Result<std::string> MakePrivateDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tq-prof-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    return log::SysError("mkdtemp", dir, errno);
  }
  return dir;
}

// Removes every entry of `dir` (the heap profiler's own dumps); with `also_dir`, the directory.
void EmptyDir(const std::string& dir, bool also_dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
    }
    closedir(d);
  }
  if (also_dir) rmdir(dir.c_str());
}

// Reads all of `fd` from its start.
void ReadAll(int fd, std::string* out) {
  char buf[64 * 1024];
  off_t off = 0;
  for (;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out->append(buf, static_cast<size_t>(n));
    off += n;
  }
}

class GperftoolsRuntime : public PlatformRuntime {
 public:
  kit::Status StartCPUProfile() override {
    std::lock_guard<std::mutex> l(mu_);
    if (cpu_fd_ >= 0) return kit::Error("a CPU profile is already running");
    const kit::Result<CpuProfilerApi>& profiler = CpuProfiler();
    if (!profiler.ok()) return profiler.error();
    kit::Result<std::string> dir = MakePrivateDir();
    if (!dir.ok()) return dir.error();
    const std::string path = *dir + "/cpu.prof";
    if (profiler->start(path.c_str()) == 0) {
      EmptyDir(*dir, true);
      return kit::Error("gperftools could not start the CPU profiler (is CPUPROFILE set?)");
    }
    // The profiler writes through its own descriptor; ours reads the result after the stop. The
    // names go at once, so nothing is left behind whatever happens to the process.
    cpu_fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const int open_errno = errno;
    EmptyDir(*dir, true);
    if (cpu_fd_ < 0) {
      profiler->stop();
      return log::SysError("open", path, open_errno);
    }
    return kit::Ok();
  }

  void StopCPUProfile(std::string* out) override {
    std::lock_guard<std::mutex> l(mu_);
    if (cpu_fd_ < 0) return;
    CpuProfiler()->stop();  // writes the rest and closes the profiler's descriptor
    ReadAll(cpu_fd_, out);
    close(cpu_fd_);
    cpu_fd_ = -1;
  }

  int SetMemProfileRate(int rate) override {
    std::lock_guard<std::mutex> l(mu_);
    const HeapProfilerApi* heap = HeapProfiler();
    if (heap == nullptr) {
      // Nothing to switch: the heap profile says why it is missing.
    } else if (rate > 0 && heap_dir_.empty() && heap->running() == 0) {
      kit::Result<std::string> dir = MakePrivateDir();
      if (dir.ok()) {
        heap_dir_ = *dir;
        heap->start((heap_dir_ + "/heap").c_str());
      }
    } else if (rate <= 0 && !heap_dir_.empty()) {
      heap->stop();
      EmptyDir(heap_dir_, true);
      heap_dir_.clear();
    }
    return PlatformRuntime::SetMemProfileRate(rate);
  }

  bool WriteProfile(std::string_view name, std::string* out) override {
    if (name != "heap") return PlatformRuntime::WriteProfile(name, out);
    std::lock_guard<std::mutex> l(mu_);
    const HeapProfilerApi* heap = HeapProfiler();
    if (heap == nullptr) {
      out->append(kHeapProfilerMissing);
      return true;
    }
    if (heap->running() == 0) {
      out->append("heap profile: memory profiling is off\n");
      return true;
    }
    char* profile = heap->get();
    if (profile != nullptr) {
      out->append(profile);
      std::free(profile);
    }
    // The profiler also dumps to files on its own as the heap grows: those are not kept.
    if (!heap_dir_.empty()) EmptyDir(heap_dir_, false);
    return true;
  }

 private:
  std::mutex mu_;
  int cpu_fd_ = -1;       // guarded by mu_
  std::string heap_dir_;  // guarded by mu_: set while our heap profiler runs
};

}  // namespace

bool HaveGperftools() { return true; }

namespace {

// Marks every descriptor above standard error close-on-exec, so the program started anew holds
// only what it opens itself.
void CloseOnExecAboveStderr() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel without the flag: one descriptor at a time.
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (const dirent* e = readdir(d)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (*end != '\0' || end == e->d_name || fd <= 2 || fd == own) continue;
      const int flags = fcntl(static_cast<int>(fd), F_GETFD);
      if (flags >= 0) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    closedir(d);
  }
}

// The arguments this process was started with.
std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t at = 0; at < cmdline.size();) {
    const size_t end = cmdline.find('\0', at);
    args.push_back(cmdline.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return args;
}

}  // namespace

void RestartForHeapProfiles(std::string_view profiling,
                            const std::map<std::string, std::string>& handover) {
  const auto split = SplitProfileSpec(profiling);
  if (!split || split->first != "heap" || HeapProfiler() != nullptr) return;
  // The new program finds the allocator in place; should it not, it must not start anew again.
  if (StartedAnewForHeapProfiles()) {
    log::Warnln("started anew with", kHeapProfilerLibrary,
                "preloaded, but it brought no heap profiler: heap profiles will say so");
    return;
  }
  // The same program with the same arguments; the options are read again from their sources.
  std::vector<std::string> args = OwnArguments();
  if (args.empty()) {
    log::Warnln("can't start anew with the heap profiler: /proc/self/cmdline is unreadable");
    return;
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The new program's environment: this one's, the allocator preloaded, the marker and the
  // handed-over variables; this process's own stays as it is should the start fail.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string_view::npos) vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  const auto preload = vars.find("LD_PRELOAD");
  vars["LD_PRELOAD"] = preload == vars.end() || preload->second.empty()
                           ? std::string(kHeapProfilerLibrary)
                           : preload->second + ":" + kHeapProfilerLibrary;
  vars[kRestartMarker] = std::to_string(getpid());
  for (const auto& [name, value] : handover) vars[name] = value;
  std::vector<std::string> env_text;
  for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  log::Println("starting anew with", kHeapProfilerLibrary, "preloaded for heap profiles");
  CloseOnExecAboveStderr();
  execve("/proc/self/exe", argv.data(), envp.data());
  log::Warnln("can't start anew with the heap profiler:", std::strerror(errno),
              "- heap profiles will say they are unavailable");
}

Runtime& DefaultRuntime() {
  static GperftoolsRuntime* const runtime = new GperftoolsRuntime();
  return *runtime;
}

#else

bool HaveGperftools() { return false; }

void RestartForHeapProfiles(std::string_view /*profiling*/,
                            const std::map<std::string, std::string>& /*handover*/) {}

Runtime& DefaultRuntime() {
  static PlatformRuntime* const runtime = new PlatformRuntime();
  return *runtime;
}

#endif  // TQ_HAVE_GPERFTOOLS

}  // namespace tq::prof
