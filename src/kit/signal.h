// Signal: a one-time broadcast, like a channel that is only ever closed. Every waiter, present
// and future, sees it once closed. Closing twice is allowed and reports who closed first.
#ifndef TQ_KIT_SIGNAL_H_
#define TQ_KIT_SIGNAL_H_

#include <string>
#include <string_view>

#include "kit/chan.h"
#include "kit/clock.h"

namespace tq::kit {

class Signal : public detail::ChanBase {
 public:
  Signal() = default;

  // Closes the signal; true when this call closed it, false when it was already closed.
  // `by` names the closer (kept from the first call only).
  bool Close(std::string_view by = {});
  bool Closed() const;
  // The name given by the first Close ("" if none or not closed).
  std::string ClosedBy() const;

  void Wait();
  // True when closed before `d` passed on `clock`.
  bool WaitFor(Duration d, Clock& clock = RealClock());
  bool WaitUntil(Instant deadline, Clock& clock = RealClock());

 private:
  friend class SignalCase;
  bool closed_ = false;
  std::string closed_by_;
};

}  // namespace tq::kit

#endif  // TQ_KIT_SIGNAL_H_
