// An HTTP/1.1 server on loopback for tests of HTTP clients: plain or TLS (OpenSSL, with optional
// client certificates), keep-alive, request bodies with a length or chunked, and replies with a
// length, chunked, until the close or gzip-compressed. It can stall before its reply or in the
// middle of a body, and close a connection without warning. It records every request and
// counts accepted connections.
//
// It parses requests with code of its own, independent of any client library. Thread-safe.
// Starting one makes the process ignore SIGPIPE.
#ifndef TQ_TESTS_SUPPORT_HTTP_TEST_SERVER_H_
#define TQ_TESTS_SUPPORT_HTTP_TEST_SERVER_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/error.h"
#include "support/loopback_server.h"

namespace tq::support {

struct HttpTestRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;                                          // chunked bodies joined
  std::string client_cert_cn;  // with client certificates: the CN of the client's certificate
  int connection = 0;          // which accepted connection (1, 2, ...) carried it

  // The first value of a header (name compared without case), or "".
  std::string Header(std::string_view name) const;
};

struct HttpTestReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;      // the body in two chunks
  bool gzip = false;         // compress the body (Content-Encoding: gzip)
  bool until_close = false;  // no length: the body ends when the connection closes
  bool close = false;        // "Connection: close", then close
  bool drop = false;         // close after the reply without saying so
  enum Stall { kNoStall, kBeforeReply, kInBody };
  Stall stall = kNoStall;  // hold the connection until the server stops

  // A 200 reply with `body`.
  static HttpTestReply Ok(std::string body) {
    HttpTestReply r;
    r.body = std::move(body);
    return r;
  }
  // A reply of `body` that stalls `where`.
  static HttpTestReply Stalled(Stall where, std::string body = "") {
    HttpTestReply r = Ok(std::move(body));
    r.stall = where;
    return r;
  }
};

class HttpTestServer {
 public:
  struct Options {
    bool tls = false;
    std::string cert_pem;  // server certificate and key (TLS)
    std::string key_pem;
    std::string client_ca_pem;  // when set, a client certificate signed by it is required
  };
  using Handler = std::function<HttpTestReply(const HttpTestRequest&)>;

  static kit::Result<std::unique_ptr<HttpTestServer>> Start(Options options, Handler handler);
  ~HttpTestServer();

  uint16_t port() const { return server_->port(); }
  std::string addr() const { return server_->addr(); }
  // "http://<host>:<port>" or "https://...".
  std::string Url(std::string_view host = "127.0.0.1") const;
  int accepted() const { return server_->accepted(); }
  std::vector<HttpTestRequest> requests() const;

 private:
  HttpTestServer() = default;
  void Serve(int fd);

  Options options_;
  Handler handler_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX
  mutable std::mutex mu_;
  std::vector<HttpTestRequest> requests_;
  int connections_ = 0;
  std::unique_ptr<LoopbackServer> server_;
  LoopbackServer* loop_ = nullptr;  // server_, for the connections while it stops
};

}  // namespace tq::support

#endif  // TQ_TESTS_SUPPORT_HTTP_TEST_SERVER_H_
