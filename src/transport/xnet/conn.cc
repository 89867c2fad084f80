/*
 * Implements blocking TCP reads and writes on top of Run, the header's template that starts an
 * asynchronous operation and drives the I/O context until it ends. Write, ReadFull and ReadSome
 * each hand Run a lambda that starts their operation, then turn its OpResult into success, an
 * end-of-stream error or the text built by OpError. That text quotes the addresses stored by
 * NoteAddresses, so they are blank until it has run on a connected socket.
 */
#include "transport/xnet/conn.h"

#include <fmt/format.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cctype>

namespace tq::xnet {

namespace asio = boost::asio;

// Lowers a leading capital unless a second one follows: "Connection refused" becomes "connection
// refused", while a text starting with an acronym such as "EOF" stays.
std::string ErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// The socket refers to the context, so ioc_ must stay declared before socket_: it is then built
// first and destroyed last.
Conn::Conn() : ioc_(std::make_unique<asio::io_context>(1)), socket_(*ioc_) {}

Conn::~Conn() { Close(); }

void Conn::NoteAddresses() {
  boost::system::error_code ec;
  auto endpoint_text = [](const asio::ip::tcp::endpoint& e) {
    std::string a = e.address().to_string();
    if (e.address().is_v6()) a = "[" + a + "]";
    return a + ":" + std::to_string(e.port());
  };
  auto l = socket_.local_endpoint(ec);
  if (!ec) local_ = endpoint_text(l);
  auto r = socket_.remote_endpoint(ec);
  if (!ec) remote_ = endpoint_text(r);
}

// The open check makes a repeated call do nothing, so an explicit Close followed by the destructor
// is fine.
void Conn::Close() {
  boost::system::error_code ignored;
  if (socket_.is_open()) {
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
}

kit::Error Conn::OpError(std::string_view op, const OpResult& r, const OpContext& ctx) const {
  std::string where = fmt::format("{} tcp {}->{}: ", op, local_, remote_);
  switch (r.end) {
    case End::kCanceled:
      return kit::Error(where + (ctx.cancel != nullptr ? ctx.cancel->error().text()
                                                       : std::string("operation was canceled")),
                        kCanceledCode);
    case End::kTimeout:
      return kit::Error(where + "i/o timeout", kTimeoutCode);
    case End::kDone:
      break;
  }
  return kit::Error(where + std::string(op) + ": " + ErrorText(r.ec), r.ec.value());
}

kit::Status Conn::Write(std::string_view data, const OpContext& ctx) {
  OpResult r = Run(ctx, [&](auto handler) {
    asio::async_write(socket_, asio::buffer(data.data(), data.size()), std::move(handler));
  });
  if (r.end == End::kDone && !r.ec) return kit::Ok();
  return OpError("write", r, ctx);
}

kit::Status Conn::ReadFull(void* buf, size_t n, const OpContext& ctx) {
  OpResult r = Run(ctx, [&](auto handler) {
    asio::async_read(socket_, asio::buffer(buf, n), std::move(handler));
  });
  if (r.end == End::kDone && !r.ec) return kit::Ok();
  // With n = 4, a stream ending after 2 bytes gives r.n = 2 and "unexpected EOF".
  if (r.end == End::kDone && r.ec == asio::error::eof) {
    return kit::Error(r.n == 0 ? "EOF" : "unexpected EOF");
  }
  return OpError("read", r, ctx);
}

kit::Result<size_t> Conn::ReadSome(void* buf, size_t n, const OpContext& ctx) {
  OpResult r = Run(ctx, [&](auto handler) {
    socket_.async_read_some(asio::buffer(buf, n), std::move(handler));
  });
  if (r.end == End::kDone && !r.ec) return r.n;
  if (r.end == End::kDone && r.ec == asio::error::eof) return kit::Error("EOF");
  return OpError("read", r, ctx);
}

}  // namespace tq::xnet
