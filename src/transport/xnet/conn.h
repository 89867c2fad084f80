// A TCP connection with blocking operations that end at a deadline or on cancellation.
//
// Each `Conn` owns its own I/O context, so its operations run on the calling task: an
// operation is started asynchronously and the caller runs the context until it completes, its
// deadline passes or its canceler fires; the last two cancel the socket's pending operation.
// After a timeout or a cancellation the connection is unusable and should be closed.
//
// Only one task at a time may use a Conn (a pool hands it from task to task). Cancellation
// comes from other tasks through a Canceler.
//
// This header pulls in Boost.Asio: include it only where connections are made or used.
#ifndef TQ_TRANSPORT_XNET_CONN_H_
#define TQ_TRANSPORT_XNET_CONN_H_

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kit/error.h"
#include "transport/xnet/cancel.h"

namespace tq::xnet {

// Where a blocking operation must end: by `deadline` (it then fails with a timeout), and
// early when `cancel` fires or reaches its own deadline.
struct OpContext {
  Deadline deadline = kNoDeadline;
  Canceler* cancel = nullptr;

  OpContext WithDeadline(Deadline d) const { return {std::min(deadline, d), cancel}; }
};

// The error codes carried by timeouts and cancellations (errno values).
inline constexpr int64_t kTimeoutCode = 110;   // ETIMEDOUT
inline constexpr int64_t kCanceledCode = 125;  // ECANCELED
inline bool IsTimeout(const kit::Error& e) { return e.code() == kTimeoutCode; }
inline bool IsCanceled(const kit::Error& e) { return e.code() == kCanceledCode; }

class Conn {
 public:
  Conn();
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  boost::asio::io_context& Context() { return *ioc_; }
  boost::asio::ip::tcp::socket& Socket() { return socket_; }

  // "ip:port" of both ends, set once connected.
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }
  void NoteAddresses();

  enum class End { kDone, kTimeout, kCanceled };
  struct OpResult {
    boost::system::error_code ec;
    size_t n = 0;
    End end = End::kDone;
  };

  // Runs one asynchronous operation: `start(handler)` starts it with a completion handler
  // taking (error_code, size_t). Returns when it has completed; when `ctx` ends first, the
  // socket's pending operations are cancelled and the result says why (kTimeout: ctx's own
  // deadline; kCanceled: the canceler fired or reached its deadline).
  template <class Start>
  OpResult Run(const OpContext& ctx, Start&& start);

  // Writes all of `data`. Errors read "write tcp L->R: <reason>".
  kit::Status Write(std::string_view data, const OpContext& ctx);
  // Reads exactly `n` bytes. An end of stream before the first byte is the error "EOF", later
  // "unexpected EOF"; other errors read "read tcp L->R: <reason>".
  kit::Status ReadFull(void* buf, size_t n, const OpContext& ctx);
  // Reads what is there (at least one byte); the end of stream is the error "EOF".
  kit::Result<size_t> ReadSome(void* buf, size_t n, const OpContext& ctx);

  // Closes the socket (also done by the destructor).
  void Close();
  // True once an operation was cut short by a timeout or a cancellation.
  bool Broken() const { return broken_; }

  // The error for an operation `op` ("read", "write", "dial") that ended as `r` says; `cancel`
  // gives the text of a cancellation.
  kit::Error OpError(std::string_view op, const OpResult& r, const OpContext& ctx) const;

 private:
  std::unique_ptr<boost::asio::io_context> ioc_;
  boost::asio::ip::tcp::socket socket_;
  std::string local_, remote_;
  bool broken_ = false;
  uint64_t generation_ = 0;  // numbers the operations, so a late cancellation hits none
};

// The text of a system error as the agent family writes it: lower case, as in
// "connection refused".
std::string ErrorText(const boost::system::error_code& ec);

template <class Start>
Conn::OpResult Conn::Run(const OpContext& ctx, Start&& start) {
  OpResult r;
  Deadline own = ctx.deadline;
  Deadline overall = ctx.cancel != nullptr ? ctx.cancel->deadline() : kNoDeadline;
  if (ctx.cancel != nullptr && ctx.cancel->Cancelled()) {
    r.end = End::kCanceled;
    return r;
  }
  auto now = std::chrono::steady_clock::now();
  if (overall <= now && overall <= own) {
    ctx.cancel->Expire();
    r.end = End::kCanceled;
    return r;
  }
  if (own <= now) {
    r.end = End::kTimeout;
    return r;
  }
  ioc_->restart();
  const uint64_t gen = ++generation_;
  bool done = false;
  std::forward<Start>(start)([&r, &done](const boost::system::error_code& ec, size_t n) {
    r.ec = ec;
    r.n = n;
    done = true;
  });
  boost::asio::steady_timer timer(*ioc_);
  bool timer_pending = false;
  enum { kNone, kOwn, kOverall } fired = kNone;
  Deadline first = std::min(own, overall);
  if (first != kNoDeadline) {
    timer.expires_at(first);
    timer_pending = true;
    timer.async_wait([&, first](const boost::system::error_code& ec) {
      timer_pending = false;
      if (ec) return;
      fired = (first == overall && overall <= own) ? kOverall : kOwn;
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    });
  }
  bool cancelled = false;
  {
    Canceler::Hook hook(ctx.cancel, [this, gen, &cancelled] {
      boost::asio::post(*ioc_, [this, gen, &cancelled] {
        if (gen != generation_) return;
        cancelled = true;
        boost::system::error_code ignored;
        socket_.cancel(ignored);
      });
    });
    while (!done) {
      if (ioc_->run_one() == 0) break;
    }
    if (timer_pending) timer.cancel();
    while (timer_pending) {
      if (ioc_->run_one() == 0) break;
    }
  }
  // A cancellation posted before the hook went away runs now, while `cancelled` lives; later
  // ones find the generation changed.
  ioc_->poll();
  ++generation_;
  if (done && !r.ec) {
    // Completed before the cut took effect.
  } else if (fired == kOverall) {
    ctx.cancel->Expire();
    r.end = End::kCanceled;
  } else if (cancelled || (ctx.cancel != nullptr && ctx.cancel->Cancelled())) {
    r.end = End::kCanceled;
  } else if (fired == kOwn) {
    r.end = End::kTimeout;
  }
  if (r.end != End::kDone) broken_ = true;
  return r;
}

}  // namespace tq::xnet

#endif  // TQ_TRANSPORT_XNET_CONN_H_
