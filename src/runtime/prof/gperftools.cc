// The runtime behind the profiler: gperftools' CPU and heap profilers when the build links them
// (TQ_HAVE_GPERFTOOLS), the platform's own kinds otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/log/syserror.h"
#include "runtime/prof/runtime.h"

#ifdef TQ_HAVE_GPERFTOOLS
#include <dirent.h>
#include <gperftools/heap-profiler.h>
#include <gperftools/profiler.h>
#endif

namespace tq::prof {

#ifdef TQ_HAVE_GPERFTOOLS
namespace {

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
    kit::Result<std::string> dir = MakePrivateDir();
    if (!dir.ok()) return dir.error();
    const std::string path = *dir + "/cpu.prof";
    if (ProfilerStart(path.c_str()) == 0) {
      EmptyDir(*dir, true);
      return kit::Error("gperftools could not start the CPU profiler (is CPUPROFILE set?)");
    }
    // The profiler writes through its own descriptor; ours reads the result after the stop. The
    // names go at once, so nothing is left behind whatever happens to the process.
    cpu_fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const int open_errno = errno;
    EmptyDir(*dir, true);
    if (cpu_fd_ < 0) {
      ProfilerStop();
      return log::SysError("open", path, open_errno);
    }
    return kit::Ok();
  }

  void StopCPUProfile(std::string* out) override {
    std::lock_guard<std::mutex> l(mu_);
    if (cpu_fd_ < 0) return;
    ProfilerStop();  // writes the rest and closes the profiler's descriptor
    ReadAll(cpu_fd_, out);
    close(cpu_fd_);
    cpu_fd_ = -1;
  }

  int SetMemProfileRate(int rate) override {
    std::lock_guard<std::mutex> l(mu_);
    if (rate > 0 && heap_dir_.empty() && IsHeapProfilerRunning() == 0) {
      kit::Result<std::string> dir = MakePrivateDir();
      if (dir.ok()) {
        heap_dir_ = *dir;
        HeapProfilerStart((heap_dir_ + "/heap").c_str());
      }
    } else if (rate <= 0 && !heap_dir_.empty()) {
      HeapProfilerStop();
      EmptyDir(heap_dir_, true);
      heap_dir_.clear();
    }
    return PlatformRuntime::SetMemProfileRate(rate);
  }

  bool WriteProfile(std::string_view name, std::string* out) override {
    if (name != "heap") return PlatformRuntime::WriteProfile(name, out);
    std::lock_guard<std::mutex> l(mu_);
    if (IsHeapProfilerRunning() == 0) {
      out->append("heap profile: memory profiling is off\n");
      return true;
    }
    char* profile = GetHeapProfile();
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

Runtime& DefaultRuntime() {
  static GperftoolsRuntime* const runtime = new GperftoolsRuntime();
  return *runtime;
}

#else

bool HaveGperftools() { return false; }

Runtime& DefaultRuntime() {
  static PlatformRuntime* const runtime = new PlatformRuntime();
  return *runtime;
}

#endif  // TQ_HAVE_GPERFTOOLS

}  // namespace tq::prof
