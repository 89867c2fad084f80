#include "kit/report.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "kit/exit.h"

namespace tq::kit {
namespace {

std::mutex report_mu;
std::shared_ptr<Reporter> current_reporter;  // guarded by report_mu; null: standard error

}  // namespace

void SetReporter(Reporter reporter) {
  std::lock_guard<std::mutex> l(report_mu);
  current_reporter = reporter ? std::make_shared<Reporter>(std::move(reporter)) : nullptr;
}

void Report(Severity severity, std::string_view text) {
  std::shared_ptr<Reporter> r;
  {
    std::lock_guard<std::mutex> l(report_mu);
    r = current_reporter;
  }
  if (r) {
    (*r)(severity, text);
    return;
  }
  std::fprintf(stderr, "%s: %.*s\n", severity == Severity::kFatal ? "FATAL" : "WARN",
               static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

void Fatal(std::string_view text) {
  Report(Severity::kFatal, text);
  Exit(1);
}

}  // namespace tq::kit
