/*
 * Serves HTTP/1.1 on loopback, plain or over TLS, with replies made by the test's handler. Start
 * prepares the TLS context when asked and then a LoopbackServer, whose callback passes a
 * connection's descriptor to Serve. Serve does the handshake and then loops: it reads a request
 * through Reader, which buffers what Stream delivers, records it under mu_, calls the handler and
 * writes the reply, until either side ends the connection. Stalls and the check for stopping go
 * through loop_.
 */
#include "support/http_test_server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <optional>

namespace tq::support {
namespace {

// Reads and writes plain or over TLS.
class Stream {
 public:
  // Borrows both handles; Serve frees the SSL object. A null ssl selects plain reads and writes.
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Bytes read (0 at the end or on error).
  size_t Read(char* buf, size_t n) {
    if (ssl_ != nullptr) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      return r > 0 ? static_cast<size_t>(r) : 0;
    }
    ssize_t r = read(fd_, buf, n);
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
  bool Write(std::string_view data) {
    if (ssl_ != nullptr) {
      while (!data.empty()) {
        int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (r <= 0) return false;
        data.remove_prefix(static_cast<size_t>(r));
      }
      return true;
    }
    return WriteAll(fd_, data);
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Buffered line and block reading on a Stream.
class Reader {
 public:
  explicit Reader(Stream& s) : s_(s) {}
  // A line without its CRLF; none at the end of the stream.
  std::optional<std::string> Line() {
    while (true) {
      // The search starts over after each fill, so a CRLF split between two reads is found.
      size_t at = buf_.find("\r\n");
      if (at != std::string::npos) {
        std::string line = buf_.substr(0, at);
        buf_.erase(0, at + 2);
        return line;
      }
      // Gives up on a peer that sends more than 64 KiB without a line end.
      if (buf_.size() > 65536 || !Fill()) return std::nullopt;
    }
  }
  std::optional<std::string> Exactly(size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    // Bytes beyond n stay buffered for the next call, as when a client sends its next request
    // early.
    buf_.erase(0, n);
    return out;
  }

 private:
  bool Fill() {
    char tmp[16384];
    size_t n = s_.Read(tmp, sizeof tmp);
    if (n == 0) return false;
    buf_.append(tmp, n);
    return true;
  }
  Stream& s_;
  std::string buf_;
};

std::string Gzip(std::string_view in) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
  // the stream.
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t");
  // Without this return, a blank string would make substr throw, as b would be npos.
  if (b == std::string::npos) return "";
  // For " \tgzip " b is 2 and the last kept index is 5, so 5 - 2 + 1 = 4 characters remain.
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

std::string HttpTestRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Comparing the lengths first keeps "Content" from matching "Content-Length". The first match
    // wins, and a missing header looks the same as an empty one.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

kit::Result<std::unique_ptr<HttpTestServer>> HttpTestServer::Start(Options options,
                                                                   Handler handler) {
  // OpenSSL writes to the socket with write(2): a client that went away must not end the test
  // process with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<HttpTestServer> s(new HttpTestServer());
  s->options_ = std::move(options);
  s->handler_ = std::move(handler);
  if (s->options_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // Stored at once, so the destructor frees the context on the early error returns below.
    s->ssl_ctx_ = ctx;
    // The BIO reads the PEM text in place, without a copy; options_ outlives it.
    BIO* cb =
        BIO_new_mem_buf(s->options_.cert_pem.data(), static_cast<int>(s->options_.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb =
        BIO_new_mem_buf(s->options_.key_pem.data(), static_cast<int>(s->options_.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    // The certificate goes in first, so that SSL_CTX_use_PrivateKey can refuse a key that doesn't
    // match it. The context takes its own references, which is why both objects are freed below in
    // either case.
    bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) return kit::Error("test server: bad certificate or key");
    if (!s->options_.client_ca_pem.empty()) {
      BIO* ab = BIO_new_mem_buf(s->options_.client_ca_pem.data(),
                                static_cast<int>(s->options_.client_ca_pem.size()));
      X509* ca = PEM_read_bio_X509(ab, nullptr, nullptr, nullptr);
      BIO_free(ab);
      if (ca == nullptr) return kit::Error("test server: bad client CA");
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
      X509_free(ca);
      // SSL_VERIFY_PEER alone would accept a client that sends no certificate; the second flag
      // makes that handshake fail.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  auto server = LoopbackServer::Start([p = s.get()](int fd) { p->Serve(fd); });
  if (!server.ok()) return server.error();
  s->server_ = std::move(*server);
  // unique_ptr::reset clears server_ before it destroys the object, so connections still running
  // during the stop need this separate pointer.
  s->loop_ = s->server_.get();
  return s;
}

HttpTestServer::~HttpTestServer() {
  // Stops and joins the connections first; they reach the server through loop_ meanwhile.
  server_.reset();
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string HttpTestServer::Url(std::string_view host) const {
  return std::string(options_.tls ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port());
}

std::vector<HttpTestRequest> HttpTestServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void HttpTestServer::Serve(int fd) {
  int connection;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Numbers start at 1 and count failed handshakes too. Requests with the same number came over
    // one connection, which shows whether the client reused it.
    connection = ++connections_;
  }
  SSL* ssl = nullptr;
  std::string client_cn;
  if (options_.tls) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      // OpenSSL keeps errors in a queue per thread, where old entries could confuse a later SSL
      // call on this thread.
      ERR_clear_error();
      SSL_free(ssl);
      return;
    }
    // Null when the client sent no certificate, which leaves client_cn empty. The call returns a
    // reference of its own, hence the X509_free.
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char cn[256] = {0};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      client_cn = cn;
      X509_free(peer);
    }
  }
  Stream stream(fd, ssl);
  Reader reader(stream);
  while (!loop_->stopping()) {
    HttpTestRequest req;
    req.connection = connection;
    req.client_cert_cn = client_cn;
    std::optional<std::string> line = reader.Line();
    if (!line || line->empty()) break;
    // Splits at the first and last space: in "GET /x HTTP/1.1" they are at 3 and 6, so the target
    // is the 2 characters from 4. A line with a single space ends the connection.
    size_t sp1 = line->find(' '), sp2 = line->rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) break;
    req.method = line->substr(0, sp1);
    req.target = line->substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = line->substr(sp2 + 1);
    bool bad = false;
    while (true) {
      std::optional<std::string> h = reader.Line();
      if (!h) {
        bad = true;
        break;
      }
      if (h->empty()) break;
      size_t colon = h->find(':');
      if (colon == std::string::npos) {
        bad = true;
        break;
      }
      req.headers.emplace_back(h->substr(0, colon), Trim(h->substr(colon + 1)));
    }
    if (bad) break;
    if (strcasecmp(req.Header("Transfer-Encoding").c_str(), "chunked") == 0) {
      while (true) {
        std::optional<std::string> size_line = reader.Line();
        if (!size_line) {
          bad = true;
          break;
        }
        // strtoul stops at the first character that isn't a hex digit, so "1a;x" gives 26 and a
        // chunk extension is ignored.
        size_t size = std::strtoul(size_line->c_str(), nullptr, 16);
        // The 2 extra bytes are the CRLF after the chunk's data; after the zero chunk they are the
        // blank line that ends the body.
        std::optional<std::string> data = reader.Exactly(size + 2);
        if (!data) {
          bad = true;
          break;
        }
        if (size == 0) break;
        req.body += data->substr(0, size);
      }
    } else if (std::string cl = req.Header("Content-Length"); !cl.empty()) {
      std::optional<std::string> data = reader.Exactly(std::strtoul(cl.c_str(), nullptr, 10));
      if (!data) bad = true;
      req.body = data.value_or("");
    }
    if (bad) break;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the handler runs, so a request is visible in requests() even when its
      // reply stalls.
      requests_.push_back(req);
    }
    // mu_ is not held here, so the handler may itself call requests().
    HttpTestReply reply = handler_(req);
    if (reply.stall == HttpTestReply::kBeforeReply) {
      loop_->Stall();
      break;
    }
    // Compression comes before the head is built, because Content-Length must count the compressed
    // bytes.
    std::string body = reply.gzip ? Gzip(reply.body) : reply.body;
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    if (reply.gzip) head += "Content-Encoding: gzip\r\n";
    if (reply.close || reply.until_close) head += "Connection: close\r\n";
    // A HEAD reply keeps its length header but sends no body; 204 and 304 get no Content-Length
    // either.
    bool no_body = req.method == "HEAD" || reply.status == 204 || reply.status == 304;
    if (reply.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!reply.until_close && reply.status != 204 && reply.status != 304) {
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    head += "\r\n";
    std::string out = head;
    if (!no_body) {
      if (reply.stall == HttpTestReply::kInBody) {
        // A 10-byte body with a Content-Length of 10 stops after 5 bytes, which leaves the client
        // waiting for the rest.
        out += body.substr(0, body.size() / 2);
        stream.Write(out);
        loop_->Stall();
        break;
      }
      if (reply.chunked) {
        // Two chunks make the client join the parts: 5 bytes go out as chunks of 2 and 3. An empty
        // half must be skipped, since a chunk of size 0 would end the body early.
        size_t half = body.size() / 2;
        for (std::string_view part :
             {std::string_view(body).substr(0, half), std::string_view(body).substr(half)}) {
          if (part.empty()) continue;
          char size[32];
          snprintf(size, sizeof size, "%zx\r\n", part.size());
          out += size;
          out += part;
          out += "\r\n";
        }
        out += "0\r\n\r\n";
      } else {
        out += body;
      }
    }
    if (!stream.Write(out)) break;
    // drop closes without having sent "Connection: close", so the client may still expect to reuse
    // the connection.
    if (reply.close || reply.until_close || reply.drop) break;
  }
  if (ssl != nullptr) {
    // Sends the TLS close notice, by which a client can tell a complete until_close body from one
    // that was cut off.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }
  // Ends both directions but leaves the descriptor open; Serve doesn't close it.
  shutdown(fd, SHUT_RDWR);
}

}  // namespace tq::support
