// For tests: catches the logger's lines in memory.
//
// While a ScopedCapture lives, every line goes to it instead of the destination, at the level
// and with the flags it was made with (by default DEBUG and no date, time or position, so the
// lines are exactly the messages). Its destructor puts back the destination, level and flags.
// One capture at a time; lines are collected under a lock, so any task may log meanwhile.
#ifndef TQ_FOUNDATION_LOG_CAPTURE_H_
#define TQ_FOUNDATION_LOG_CAPTURE_H_

#include <memory>
#include <string>
#include <vector>

#include "foundation/log/log.h"

namespace tq::log {

class ScopedCapture {
 public:
  explicit ScopedCapture(int level = kDebug, Flags flags = Flags{false, false, false});
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  ~ScopedCapture();

  // The lines so far, each without its final newline.
  std::vector<std::string> Lines() const;
  // The same without this process's id ("[WARN] pid[12] text" -> "[WARN] text").
  std::vector<std::string> LinesWithoutPid() const;
  // Everything written so far, exactly.
  std::string Text() const;
  void Clear();

 private:
  class Collector;
  std::shared_ptr<Collector> collector_;
  std::shared_ptr<Sink> saved_sink_;
  int saved_level_;
  Flags saved_flags_;
};

}  // namespace tq::log

#endif  // TQ_FOUNDATION_LOG_CAPTURE_H_
