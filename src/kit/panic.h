// Panics: programming errors and unrecoverable states, raised as exceptions that carry the
// stack of the place that raised them.
//
// `Panic` is thrown where the system's own texts say it panics (a send on a closed channel,
// an invalid capacity). A task's top frame (see task.h) catches everything and hands a report
// to the panic reporter; the panic-tolerant runner and the main task's catcher use the same
// helpers to print "the value and the stack" of what they caught.
#ifndef TQ_KIT_PANIC_H_
#define TQ_KIT_PANIC_H_

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tq::kit {

class Panic : public std::exception {
 public:
  // Captures the calling thread's stack.
  explicit Panic(std::string text);

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }
  // The stack captured at construction, one frame per line with function and source line.
  std::string StackText() const;

 private:
  std::string text_;
  std::shared_ptr<const std::vector<const void*>> frames_;
};

// The stack of the calling thread as text, skipping `skip` frames above the caller.
std::string CurrentStack(int skip = 0);

// The value of a caught exception as a panic prints it: the text of a Panic or of a
// std::exception, or "unknown exception".
std::string PanicValue(const std::exception_ptr& e);

// The stack to print for a caught exception: the one captured where a Panic was thrown;
// for other exceptions the current stack of the catching thread.
std::string PanicStack(const std::exception_ptr& e);

namespace detail {
// One stack frame per line ("#0 function at file:line") for the given return addresses.
std::string RenderFrames(const void* const* frames, size_t count);
}  // namespace detail

// Receives the report of a panic that reached a task's top frame: the task's name and the
// text "PANIC: <value>\n\n<stack>". The default writes to standard error. Logging installs
// its own reporter once it is set up. Safe to call from any thread.
using PanicReporter = std::function<void(std::string_view task, std::string_view report)>;
void SetPanicReporter(PanicReporter reporter);

// Builds the report for `e` and passes it to the current reporter.
void ReportPanic(std::string_view task, const std::exception_ptr& e);

}  // namespace tq::kit

#endif  // TQ_KIT_PANIC_H_
