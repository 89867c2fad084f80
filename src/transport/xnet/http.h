// The HTTP/1.1 client of the agent: requests, replies, the transport that carries them and the
// client that bounds them in time.
//
// A `Transport` keeps idle keep-alive connections per destination for reuse, chooses a proxy per
// request (none, an HTTP proxy, through which https goes by CONNECT, or a SOCKS5 proxy) and
// opens connections through its dialer, with a connect timeout, a TLS handshake timeout and a
// time limit from the end of the request to the reply's headers. TLS checks the server's
// certificate against the system's roots (or a pool set with SetRootCAs) and its host name,
// unless told to skip the checks. Unless a request asks for an encoding itself, the transport
// asks for gzip replies and undoes the compression while the body is read.
//
// A `Client` adds a limit for the whole exchange, the reading of the body included; when it
// passes, the transport's CancelRequest cancels the request and logs two WARN lines around the
// cancellation. A request may also carry a Canceler, through which any task can end it.
// Redirects are returned as they are, never followed.
//
// The process has one default transport and one default client (NetSetup in netsetup.h makes
// them from the agent's options); a Client without a transport of its own uses the default
// transport in force when each request is sent.
//
// Thread-safety: Transport and Client may be used from any number of tasks at once; a Response
// belongs to one task at a time. Error texts never carry a password of a URL.
#ifndef TQ_TRANSPORT_XNET_HTTP_H_
#define TQ_TRANSPORT_XNET_HTTP_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/clock.h"
#include "kit/error.h"
#include "transport/xnet/cancel.h"
#include "transport/xnet/url.h"

namespace tq::xnet {

class Dialer;

// "content-type" -> "Content-Type". A name holding a character that a header name may not hold
// is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields in order, under canonical names.
class Header {
 public:
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A request body that is sent as it is read, without a declared length.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to `n` bytes into `buf`; 0 at the end.
  virtual kit::Result<size_t> Read(char* buf, size_t n) = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  // A body held in memory, sent with its length declared.
  std::optional<std::string> body;
  // Or a body sent as it reads (chunked).
  std::shared_ptr<BodyReader> body_reader;
  // Ends the request, and the reading of its reply, from any task.
  std::shared_ptr<Canceler> cancel;
};

class ResponseBody;

class Response {
 public:
  Response();
  ~Response();  // closes the body
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status_code = 0;
  std::string status;  // "200 OK"
  std::string proto;   // "HTTP/1.1"
  Header header;
  // The declared body length; -1 when not declared (chunked, until the close, or uncompressed).
  int64_t content_length = -1;
  // The transport asked for gzip and undid it: Content-Encoding and Content-Length are removed.
  bool uncompressed = false;

  // Reads up to `n` bytes of the body into `buf`; 0 at its end.
  kit::Result<size_t> Read(char* buf, size_t n);
  // The rest of the body; an error when it is longer than `limit`.
  kit::Result<std::string> ReadAll(size_t limit = SIZE_MAX);
  // Ends the body. A body read to its end gives its connection back for reuse; otherwise the
  // connection is closed.
  void Close();

 private:
  friend class Transport;
  std::unique_ptr<ResponseBody> body_;
};
using ResponsePtr = std::unique_ptr<Response>;

// Chooses the proxy for a request: none, or the proxy's URL (schemes "http", "https",
// "socks5").
using ProxyFunc = std::function<kit::Result<std::optional<Url>>(const Url& request_url)>;

// Root certificates for TLS (an OpenSSL certificate store).
class CertPool;

struct TransportSettings {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds tls_handshake_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds response_header_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds idle_conn_timeout = std::chrono::seconds(180);
  size_t max_idle_conns_per_host = 2;
  // Skips the checks of the server's certificate and host name.
  bool skip_verify = false;
  // A client certificate (chain) and its private key, both PEM; empty: none.
  std::string client_cert_pem;
  std::string client_key_pem;
  // No function: no proxy.
  ProxyFunc proxy;
  // Opens every connection (to the destination or to the proxy); null: the direct dialer with
  // the connect timeout.
  std::shared_ptr<const Dialer> dialer;
  // Times the idle connections and the cancellation; null: the real clock.
  kit::Clock* clock = nullptr;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  static kit::Result<std::shared_ptr<Transport>> Make(TransportSettings settings);
  ~Transport();

  // One request and its reply's headers; the body is read from the Response. Errors are the
  // connection's, the proxy's or the TLS layer's, without the request's URL (Client adds it).
  kit::Result<ResponsePtr> RoundTrip(const Request& req);

  // The cancel hook: logs at WARN "Cancelling request with uri %q", cancels the request in
  // flight through its canceler, and logs "Request with uri %q successfully cancelled after
  // %v". When the cancellation takes longer than 60 s and the stack-dump switch is on, the
  // stacks of all tasks are logged (hexadecimal, at INFO) while it is still under way.
  void CancelRequest(const Request& req);

  // The root certificates for the server checks; null: the system's. Meant for the start-up
  // path: a handshake under way while the pool changes may check against either.
  void SetRootCAs(std::shared_ptr<const CertPool> pool);
  std::shared_ptr<const CertPool> RootCAs() const;

  void CloseIdleConnections();
  size_t IdleConnections() const;
  const TransportSettings& settings() const;

  struct Impl;

 private:
  explicit Transport(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

class Client {
 public:
  // `timeout` 0: no limit. A null transport: the default transport of the moment.
  explicit Client(std::chrono::nanoseconds timeout = std::chrono::seconds(60),
                  std::shared_ptr<Transport> transport = nullptr)
      : timeout_(timeout), transport_(std::move(transport)) {}

  // Sends `req`. Errors read `<Method> "<url>": <cause>` ("Get", "Post", ...; the URL without
  // password); when the time limit passes first the cause is "request canceled (client timeout
  // exceeded)".
  kit::Result<ResponsePtr> Do(Request req) const;

  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<Transport> transport_;
};

// The stack-dump switch of CancelRequest: off by default, and nothing in the agent turns it on.
void SetStackDumpOnSlowCancel(bool on);

// The process default transport (at first one with the default settings and the proxy from the
// environment) and client (at first without time limit).
std::shared_ptr<Transport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<Transport> transport);
std::shared_ptr<const Client> DefaultClient();
void SetDefaultClient(std::shared_ptr<const Client> client);

}  // namespace tq::xnet

#endif  // TQ_TRANSPORT_XNET_HTTP_H_
