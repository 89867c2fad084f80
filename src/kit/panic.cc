#include "kit/panic.h"

#include <boost/stacktrace.hpp>
#include <cstdio>
#include <mutex>
#include <sstream>

namespace tq::kit {
namespace {

std::vector<const void*> Capture(int skip) {
  boost::stacktrace::stacktrace st(static_cast<size_t>(skip) + 1, 128);
  std::vector<const void*> frames;
  frames.reserve(st.size());
  for (const auto& f : st) frames.push_back(f.address());
  return frames;
}

std::string Render(const std::vector<const void*>& frames) {
  return detail::RenderFrames(frames.data(), frames.size());
}

std::mutex reporter_mu;
std::shared_ptr<PanicReporter> reporter;  // guarded by reporter_mu

}  // namespace

std::string detail::RenderFrames(const void* const* frames, size_t count) {
  std::ostringstream out;
  for (size_t i = 0; i < count; ++i) {
    boost::stacktrace::frame f(frames[i]);
    std::string name = f.name();
    std::string file = f.source_file();
    out << '#' << i << ' ' << (name.empty() ? "??" : name);
    if (!file.empty()) out << " at " << file << ':' << f.source_line();
    out << '\n';
  }
  return out.str();
}

Panic::Panic(std::string text)
    : text_(std::move(text)),
      frames_(std::make_shared<const std::vector<const void*>>(Capture(1))) {}

std::string Panic::StackText() const { return frames_ ? Render(*frames_) : std::string(); }

std::string CurrentStack(int skip) { return Render(Capture(skip + 1)); }

std::string PanicValue(const std::exception_ptr& e) {
  if (!e) return "nil";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string PanicStack(const std::exception_ptr& e) {
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const Panic& p) {
      return p.StackText();
    } catch (...) {
    }
  }
  return CurrentStack(1);
}

void SetPanicReporter(PanicReporter r) {
  std::lock_guard<std::mutex> l(reporter_mu);
  reporter = r ? std::make_shared<PanicReporter>(std::move(r)) : nullptr;
}

void ReportPanic(std::string_view task, const std::exception_ptr& e) {
  std::string report = "PANIC: " + PanicValue(e) + "\n\n" + PanicStack(e);
  std::shared_ptr<PanicReporter> r;
  {
    std::lock_guard<std::mutex> l(reporter_mu);
    r = reporter;
  }
  if (r) {
    (*r)(task, report);
    return;
  }
  std::fprintf(stderr, "task %.*s: %s", static_cast<int>(task.size()), task.data(), report.c_str());
  std::fflush(stderr);
}

}  // namespace tq::kit
