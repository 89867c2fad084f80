/*
 * Puts an in-memory sink in place of the logger's destination and restores the old state on
 * destruction. Logging tasks append to the collector under its mutex, while readers split a copy
 * of the text.
 */
#include "foundation/log/capture.h"

#include <unistd.h>

#include <mutex>

namespace tq::log {

class ScopedCapture::Collector : public Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    text_.append(line);
  }
  std::string Text() const {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    text_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

ScopedCapture::ScopedCapture(int level, Flags flags)
    : collector_(std::make_shared<Collector>()), saved_level_(Level()), saved_flags_(GetFlags()) {
  // At SOURCE, Level() returns kDebug; only the source flag tells the two apart.
  if (saved_flags_.source && saved_level_ == kDebug) saved_level_ = kSource;
  saved_sink_ = SetOutput(collector_);
  SetLevel(level);
  // SetLevel has just set this flag, so a capture at kSource keeps positions even if the caller's
  // flags lack them.
  const bool source = GetFlags().source;
  flags.source = flags.source || source;
  SetFlags(flags);
}

ScopedCapture::~ScopedCapture() {
  SetOutput(saved_sink_);
  SetLevel(saved_level_);
  // Goes after SetLevel, which overwrites the source flag.
  SetFlags(saved_flags_);
}

std::vector<std::string> ScopedCapture::Lines() const {
  std::vector<std::string> lines;
  const std::string text = collector_->Text();
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // An unfinished last line still counts: "a\nb" gives "a" and "b".
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::vector<std::string> ScopedCapture::LinesWithoutPid() const {
  const std::string pid = " pid[" + std::to_string(getpid()) + "]";
  std::vector<std::string> lines = Lines();
  for (std::string& l : lines) {
    if (size_t at = l.find(pid); at != std::string::npos) l.erase(at, pid.size());
  }
  return lines;
}

std::string ScopedCapture::Text() const { return collector_->Text(); }

void ScopedCapture::Clear() { collector_->Clear(); }

}  // namespace tq::log
