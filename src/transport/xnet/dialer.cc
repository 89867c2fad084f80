/*
 * Opens TCP connections directly. Dial merges the caller's deadline with the connect timeout into
 * one OpContext, lets DialTcp do the work and logs a failure. DialTcp checks the network and port,
 * turns the host into a list of addresses, through Resolve when it is a name, and tries them in
 * order with Conn::Run until one connects. The same context covers the look-up and the connects,
 * so they share one time budget and one canceler can end either.
 */
#include "transport/xnet/dialer.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "foundation/log/log.h"
#include "kit/gotext.h"
#include "kit/task.h"
#include "transport/xnet/ip.h"

namespace tq::xnet {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::nanoseconds;

enum class Family { kAny, k4, k6 };

// Shared by the look-up task and the waiting caller, either of which may finish last, hence held
// by shared_ptr. `mu` guards the other fields, and `rc` and `addrs` mean something only once
// `done` is true.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<asio::ip::address> addrs;
};

// Resolves `host` on a task of its own, so the wait can end at the deadline or on cancellation
// even when the system resolver does not return; a late answer is dropped.
kit::Result<std::vector<asio::ip::address>> Resolve(const std::string& host, Family family,
                                                    const OpContext& ctx) {
  auto state = std::make_shared<Lookup>();
  // Captures by value, because the caller may have returned, and its `host` be gone, while
  // getaddrinfo is still running.
  kit::Go("xnet-lookup", [state, host, family] {
    addrinfo hints{};
    hints.ai_family = family == Family::k4 ? AF_INET : family == Family::k6 ? AF_INET6 : AF_UNSPEC;
    // Without a socket type, getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<asio::ip::address> addrs;
    if (rc == 0) {
      for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
          const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
          addrs.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
        } else if (ai->ai_family == AF_INET6) {
          const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
          asio::ip::address_v6::bytes_type b;
          std::copy_n(reinterpret_cast<const unsigned char*>(&sin6->sin6_addr), 16, b.begin());
          // The scope id is kept because a link-local address cannot be reached without its
          // interface.
          addrs.push_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
        }
      }
      freeaddrinfo(res);
    }
    // The lock is taken only after the slow call, so a waiter can still wake and leave in the
    // meantime.
    std::lock_guard<std::mutex> lock(state->mu);
    state->rc = rc;
    state->addrs = std::move(addrs);
    state->done = true;
    state->cv.notify_all();
  });
  // Taking the mutex before notifying keeps the wake-up from slipping in between the waiter's
  // check of Cancelled and its wait, where it would be lost.
  Canceler::Hook hook(ctx.cancel, [state] {
    std::lock_guard<std::mutex> lock(state->mu);
    state->cv.notify_all();
  });
  std::string where = "lookup " + host + ": ";
  Deadline overall = ctx.cancel != nullptr ? ctx.cancel->deadline() : kNoDeadline;
  Deadline until = std::min(ctx.deadline, overall);
  // Declared after the hook, so that on return the mutex is released before the hook is destroyed.
  std::unique_lock<std::mutex> lock(state->mu);
  while (!state->done) {
    if (ctx.cancel != nullptr && ctx.cancel->Cancelled()) {
      return kit::Error(where + ctx.cancel->error().text(), kCanceledCode);
    }
    if (until == kNoDeadline) {
      state->cv.wait(lock);
    } else if (state->cv.wait_until(lock, until) == std::cv_status::timeout && !state->done) {
      // On a tie the canceler's deadline wins over the context's, the same choice Conn::Run makes,
      // so both stages report such an end as a cancellation.
      if (overall <= ctx.deadline && ctx.cancel != nullptr) {
        // The hook above locks this same mutex, so it must not be held while Expire acts on the
        // canceler.
        lock.unlock();
        ctx.cancel->Expire();
        return kit::Error(where + ctx.cancel->error().text(), kCanceledCode);
      }
      return kit::Error(where + "i/o timeout", kTimeoutCode);
    }
  }
  if (state->rc != 0) {
    std::string reason = state->rc == EAI_NONAME || state->rc == EAI_NODATA
                             ? std::string("no such host")
                             : std::string(gai_strerror(state->rc));
    return kit::Error(where + reason);
  }
  if (state->addrs.empty()) return kit::Error(where + "no suitable address found");
  return state->addrs;
}

void SetKeepAlive(tcp::socket& s, nanoseconds period) {
  // Rounds up to whole seconds, the unit of these socket options: 22.5 s becomes 23, and 225 ms
  // becomes 1. The floor below covers a period of zero or less.
  int secs = static_cast<int>((period.count() + 999'999'999) / 1'000'000'000);
  if (secs < 1) secs = 1;
  int on = 1;
  int fd = s.native_handle();
  // The results are not checked: a connection whose keep-alive could not be set is still returned.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

kit::Result<ConnPtr> DialTcp(const OpContext& ctx, std::string_view network,
                             std::string_view address, nanoseconds keep_alive) {
  Family family;
  if (network == "tcp") {
    family = Family::kAny;
  } else if (network == "tcp4") {
    family = Family::k4;
  } else if (network == "tcp6") {
    family = Family::k6;
  } else {
    return kit::Error(fmt::format("dial {} {}: unknown network {}", network, address, network));
  }
  std::string where = fmt::format("dial {}", network);
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return kit::Error(where + ": " + hp.error().text());
  auto [host, port_text] = std::move(*hp);
  unsigned port = 0;
  // Five characters at most, all digits, means stoul can neither throw nor overflow. "70000"
  // passes here and is caught by the range check, and "http" fails on its letters.
  bool port_ok = !port_text.empty() && port_text.size() <= 5;
  for (char c : port_text) {
    if (c < '0' || c > '9') port_ok = false;
  }
  if (port_ok) port = static_cast<unsigned>(std::stoul(port_text));
  if (!port_ok || port > 65535) {
    return kit::Error(fmt::format("{}: lookup {}/{}: unknown port", where, network, port_text));
  }

  std::vector<asio::ip::address> addrs;
  // An address such as ":8080" dials the local host, over IPv4 unless the network is "tcp6".
  if (host.empty()) {
    addrs.push_back(family == Family::k6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                         : asio::ip::address(asio::ip::address_v4::loopback()));
  } else if (std::optional<IP> ip = ParseIP(host)) {
    // An address literal of the wrong family is refused here, before a socket is opened.
    if ((family == Family::k4 && !ip->Is4()) || (family == Family::k6 && ip->Is4())) {
      return kit::Error(fmt::format("{} {}: no suitable address found", where, address));
    }
    if (ip->Is4()) {
      auto b = ip->Bytes();
      addrs.push_back(asio::ip::address_v4({b[0], b[1], b[2], b[3]}));
    } else {
      asio::ip::address_v6::bytes_type b;
      std::copy(ip->Bytes16().begin(), ip->Bytes16().end(), b.begin());
      addrs.push_back(asio::ip::address_v6(b));
    }
  } else {
    auto resolved = Resolve(host, family, ctx);
    if (!resolved.ok()) {
      // Passing the code on keeps IsTimeout and IsCanceled working on the prefixed error.
      return kit::Error(where + ": " + resolved.error().text(),
                        resolved.error().code().value_or(0));
    }
    addrs = std::move(*resolved);
  }

  std::optional<kit::Error> first_error;
  for (size_t i = 0; i < addrs.size(); ++i) {
    tcp::endpoint ep(addrs[i], static_cast<uint16_t>(port));
    std::string ep_text =
        (addrs[i].is_v6() ? "[" + addrs[i].to_string() + "]" : addrs[i].to_string()) + ":" +
        std::to_string(port);
    // Each remaining address gets an equal share of the time left, at least 2 s.
    OpContext attempt = ctx;
    // With 30 s left and three addresses the first gets 10 s; if it is refused at once, the second
    // gets about 15 s and the last all that remains. With 3 s left the 1 s share is raised to 2 s,
    // and the min keeps that floor from passing the overall deadline.
    if (ctx.deadline != kNoDeadline && addrs.size() - i > 1) {
      auto now = std::chrono::steady_clock::now();
      auto share = (ctx.deadline - now) / static_cast<int>(addrs.size() - i);
      share = std::max<std::chrono::steady_clock::duration>(share, std::chrono::seconds(2));
      attempt.deadline = std::min(ctx.deadline, now + share);
    }
    // A new Conn for each address, since one cut short by a timeout cannot be used again and a
    // socket is tied to its address family.
    auto conn = std::make_unique<Conn>();
    boost::system::error_code ec;
    conn->Socket().open(ep.protocol(), ec);
    if (ec) {
      if (!first_error) {
        first_error =
            kit::Error(fmt::format("{} {}: socket: {}", where, ep_text, ErrorText(ec)), ec.value());
      }
      // A family the system cannot open does not end the dial: a later address may be of the other
      // one.
      continue;
    }
    Conn::OpResult r = conn->Run(attempt, [&](auto handler) {
      // A connect handler receives only an error code, so this adapts it to the two arguments
      // Run's handler takes, with 0 bytes. Capturing by reference works because Run drives the
      // operation before returning.
      conn->Socket().async_connect(
          ep, [h = std::move(handler)](const boost::system::error_code& e) mutable { h(e, 0); });
    });
    if (r.end == Conn::End::kDone && !r.ec) {
      SetKeepAlive(conn->Socket(), keep_alive);
      // Both ends have addresses only now that the socket is connected; OpError quotes them later.
      conn->NoteAddresses();
      return conn;
    }
    kit::Error err("");
    if (r.end == Conn::End::kTimeout) {
      err = kit::Error(fmt::format("{} {}: i/o timeout", where, ep_text), kTimeoutCode);
    } else if (r.end == Conn::End::kCanceled) {
      err = kit::Error(fmt::format("{} {}: {}", where, ep_text, ctx.cancel->error().text()),
                       kCanceledCode);
    } else {
      err = kit::Error(fmt::format("{} {}: connect: {}", where, ep_text, ErrorText(r.ec)),
                       r.ec.value());
    }
    // The error reported is that of the earliest address that failed, so later failures do not
    // replace it.
    if (!first_error) first_error = err;
    // A cancellation ends the whole dial, but a timeout may only mean that this address used up
    // its share, so the next one is tried unless the overall deadline has passed.
    if (r.end == Conn::End::kCanceled) break;
    if (ctx.deadline != kNoDeadline && std::chrono::steady_clock::now() >= ctx.deadline) break;
  }
  // Always set here: the address list is never empty, and each pass that does not return records
  // an error.
  return *first_error;
}

}  // namespace

kit::Result<ConnPtr> Dial(const OpContext* ctx, std::string_view network, std::string_view address,
                          nanoseconds connect_timeout) {
  OpContext c = ctx != nullptr ? *ctx : OpContext{};
  // WithDeadline keeps the earlier of the two ends, so the timeout can shorten the caller's
  // deadline but never extend it. Zero or less adds no limit.
  if (connect_timeout > nanoseconds::zero()) {
    c = c.WithDeadline(
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(connect_timeout));
  }
  nanoseconds keep_alive = connect_timeout > nanoseconds::zero() ? KeepAlivePeriod(connect_timeout)
                                                                 : std::chrono::seconds(15);
  kit::Result<ConnPtr> conn = DialTcp(c, network, address, keep_alive);
  if (!conn.ok()) {
    log::Debugf("Dial({}, {}, {}, {}, {}) failed: {}", ctx != nullptr, network, address,
                connect_timeout, nanoseconds::zero(), conn.error());
  }
  return conn;
}

// Passes a context even for Dialer::Dial, which supplies an empty one, so failures logged through
// this class begin with "Dial(true".
kit::Result<ConnPtr> TimeoutDialer::DialContext(const OpContext& ctx, std::string_view network,
                                                std::string_view address) const {
  return xnet::Dial(&ctx, network, address, dial_timeout_);
}

}  // namespace tq::xnet
