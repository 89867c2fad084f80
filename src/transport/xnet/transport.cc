// The HTTP/1.1 transport on Boost.Beast: connection set-up (direct, SOCKS5, HTTP proxy with
// CONNECT, TLS), the keep-alive pool, request writing and reply reading.

// Beast's parser trips a false "may be used uninitialized" (a boost::optional it returns) in
// optimised sanitizer builds.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <zlib.h>

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "foundation/log/log.h"
#include "kit/gotext.h"
#include "kit/panic.h"
#include "kit/redact.h"
#include "kit/signal.h"
#include "kit/task.h"
#include "transport/xnet/conn.h"
#include "transport/xnet/dialer.h"
#include "transport/xnet/http.h"
#include "transport/xnet/netsetup.h"
#include "transport/xnet/proxy.h"
#include "transport/xnet/roots.h"

namespace tq::xnet {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket&>;
using TlsInTls = ssl::stream<TlsStream&>;
using Parser = bhttp::response_parser<bhttp::buffer_body>;
using std::chrono::steady_clock;

namespace {

// Limits each reply head that is read, the one to CONNECT included, to 1 MiB, so a server cannot
// make the parser collect header bytes without end.
constexpr uint32_t kMaxHeaderBytes = 1 << 20;
// The most that is taken from a body reader at a time, and so the largest chunk sent: 32768 bytes,
// written as "8000" in the chunk header.
constexpr size_t kChunkSize = 32 * 1024;

// The characters HTTP allows in a token, which is what methods and header names consist of.
// Spaces, colons and line breaks are not among them.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// A field value may hold neither line breaks nor other control characters except the tab.
bool IsFieldValue(std::string_view s) {
  for (char c : s) {
    // Read as unsigned so that bytes from 0x80 up, such as UTF-8, count as large values and pass.
    // As negative chars they would fall under 0x20.
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// Compares without regard to case. The casts are required: tolower is undefined for negative
// values other than EOF.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A limit of zero or less means no limit, which is how the settings and the client's timeout
// switch one off.
Deadline After(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return kNoDeadline;
  return steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(d);
}

std::string Base64(std::string_view in) {
  // Four characters for each three bytes begun, plus one for the zero byte EVP_EncodeBlock writes
  // at the end. For 5 bytes that is 4 * 2 + 1 = 9; the call returns 8 and the resize drops the
  // ninth.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// "Basic base64(user:password)" for a URL with user information, else "".
std::string BasicAuth(const Url& u) {
  if (!u.has_user) return "";
  return "Basic " + Base64(u.user + ":" + u.password);
}

std::string DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// "host:port" with the scheme's port when the URL gives none.
std::string CanonicalAddr(const Url& u, std::string_view default_port) {
  std::string port = u.Port();
  if (port.empty()) port = std::string(default_port);
  return JoinHostPort(u.Hostname(), port);
}

// The text of a cancellation, saying when it came from the client's time limit.
std::string CancelText(const Canceler& c, std::string_view stage) {
  // The stage appears just in the text for an expired limit, for example "request canceled (client
  // timeout exceeded while reading body)". A cancellation by the caller keeps the caller's own
  // error text.
  if (c.Expired()) {
    return stage.empty() ? "request canceled (client timeout exceeded)"
                         : fmt::format("request canceled (client timeout exceeded {})", stage);
  }
  return c.error().text();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Header

std::string CanonicalHeaderKey(std::string_view name) {
  // Names with a character that is not allowed are returned unchanged and not half converted;
  // RoundTrip rejects them later.
  for (char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  // Upper case at the start and after each hyphen, lower case elsewhere: "content-TYPE" becomes
  // "Content-Type". As all methods of Header convert the name first, plain comparison is enough to
  // match fields.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

// Removes all earlier values of the name and appends the new one, so the field moves to the end of
// the order in which fields are sent.
void Header::Set(std::string_view name, std::string_view value) {
  std::string key = CanonicalHeaderKey(name);
  Del(key);
  fields_.emplace_back(std::move(key), std::string(value));
}

// Keeps values that are already there. A repeated field such as Set-Cookie stays as separate
// entries, which Values returns in order.
void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::string key = CanonicalHeaderKey(name);
  std::erase_if(fields_, [&](const auto& f) { return f.first == key; });
}

// Gives the first value. A missing field and one with an empty value both come back as ""; Has
// tells them apart.
std::string Header::Get(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  for (const auto& f : fields_) {
    if (f.first == key) return f.second;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (f.first == key) out.push_back(f.second);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  for (const auto& f : fields_) {
    if (f.first == key) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Connections

namespace {

// One connection of the pool: TCP, TLS to the destination or to an https proxy, and TLS to the
// destination inside the tunnel of an https proxy.
struct PersistConn {
  std::string key;
  // Declared before the TLS streams because they hold references downwards: tls to this
  // connection's socket, tls2 to tls. Members are destroyed in reverse order, so the inner layer
  // outlives the outer one.
  ConnPtr tcp;
  std::unique_ptr<TlsStream> tls;
  std::unique_ptr<TlsInTls> tls2;
  // Bytes read from the stream but not yet parsed. It belongs to the connection, not to one reply,
  // because a read can fetch more than the parser takes.
  beast::flat_buffer buffer;
  bool absolute_form = false;  // plain http through an HTTP proxy: the request names the URL
  std::string proxy_auth;      // Proxy-Authorization of such requests
  kit::Instant idle_since{};
  // Set by GetIdle. A failure on a reused connection may just mean that the server closed it while
  // idle, which is what makes a second try reasonable.
  bool reused = false;

  // Calls f with the outermost layer in use. The three streams have different types, so f has to
  // be generic.
  template <class F>
  void WithStream(F&& f) {
    if (tls2) {
      f(*tls2);
    } else if (tls) {
      f(*tls);
    } else {
      f(tcp->Socket());
    }
  }

  // Runs one asynchronous operation `op(stream, handler)` on the outermost stream.
  template <class Op>
  Conn::OpResult Io(const OpContext& ctx, Op&& op) {
    return tcp->Run(ctx,
                    [&](auto handler) { WithStream([&](auto& s) { op(s, std::move(handler)); }); });
  }

  // An idle connection that has something to read has been closed by the server (or speaks
  // out of turn): either way it cannot carry a request.
  bool Usable() {
    if (!tcp->Socket().is_open() || tcp->Broken() || buffer.size() > 0) return false;
    pollfd p{tcp->Socket().native_handle(), POLLIN, 0};
    // A timeout of 0 makes poll return at once. The result 0 means nothing to read and no hang-up;
    // a closed peer counts as readable, and a failure of poll itself gives -1, so both make the
    // connection unusable.
    return poll(&p, 1, 0) == 0;
  }
};

// Undoes gzip on the fly.
class Inflater {
 public:
  Inflater() {
    zs_.zalloc = Z_NULL;
    zs_.zfree = Z_NULL;
    zs_.opaque = Z_NULL;
    // Adding 16 to the window bits tells zlib to expect a gzip header and trailer and not its own
    // format.
    ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  }
  ~Inflater() {
    if (ok_) inflateEnd(&zs_);
  }
  // zlib's state is tied to this z_stream; a copy would share it and end it twice.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ok() const { return ok_; }
  bool ended() const { return ended_; }
  bool NeedsInput() const { return zs_.avail_in == 0; }
  char* InputBuffer() { return in_; }
  static constexpr size_t kInputSize = 16 * 1024;
  // May be called just when NeedsInput is true: the data lies in in_, and refilling it earlier
  // would overwrite bytes not yet inflated.
  void SetInput(size_t n) {
    zs_.next_in = reinterpret_cast<Bytef*>(in_);
    zs_.avail_in = static_cast<uInt>(n);
  }
  // Inflates into `out`; returns the bytes made, or an error.
  kit::Result<size_t> Inflate(char* out, size_t n) {
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    // zlib counts in uInt, so a larger n is cut to 1 GiB. The number of bytes made is computed
    // from the same cut value.
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1 << 30));
    int rc = inflate(&zs_, Z_NO_FLUSH);
    size_t made = std::min<size_t>(n, 1 << 30) - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      // The stream's end is remembered because a call after it would have nothing more to give;
      // Read checks it before asking for input.
      ended_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return kit::Error(std::string("gzip: ") + (zs_.msg != nullptr ? zs_.msg : "invalid data"));
    }
    return made;
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
  bool ended_ = false;
  char in_[kInputSize];
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The transport

struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  TransportSettings s;
  kit::Clock* clock = nullptr;
  std::shared_ptr<const Dialer> dialer;
  ssl::context ssl_ctx{ssl::context::tls_client};

  mutable std::mutex mu;  // guards idle, roots and the use of ssl_ctx's store
  // Idle connections by the key that RoundTrip builds. In each list the oldest is at the front,
  // since PutIdle appends with the current time; SweepLocked relies on this order.
  std::map<std::string, std::deque<std::unique_ptr<PersistConn>>> idle;
  std::shared_ptr<const CertPool> roots;
  // The system's root certificates are loaded into ssl_ctx's store by the first TLS connection:
  // parsing the system bundle costs megabytes of memory that an agent speaking plain HTTP (or
  // given its own roots) never needs.
  bool system_roots_pending = false;

  // REQUIRES: mu held. Loads the system roots if they are still due.
  kit::Status SystemRootsLocked() {
    if (!system_roots_pending) return kit::Ok();
    // Adds the system's roots to whatever store the context holds at that moment. That is why
    // SetRootCAs clears the flag when it installs a pool: the roots would otherwise end up in a
    // store shared with other transports.
    if (SSL_CTX_set_default_verify_paths(ssl_ctx.native_handle()) != 1) {
      return kit::Error("tls: system root certificates: " +
                        boost::system::error_code(static_cast<int>(ERR_get_error()),
                                                  asio::error::get_ssl_category())
                            .message());
    }
    // Cleared after success alone, so a failed load is tried again by the next TLS connection.
    system_roots_pending = false;
    return kit::Ok();
  }

  std::unique_ptr<PersistConn> GetIdle(const std::string& key);
  void PutIdle(std::unique_ptr<PersistConn> pc);
  void SweepLocked(std::vector<std::unique_ptr<PersistConn>>& dead);

  kit::Result<std::unique_ptr<PersistConn>> DialConn(const Url& u, const std::optional<Url>& proxy,
                                                     const std::string& key, Canceler* cancel);
  template <class Stream>
  kit::Status Handshake(PersistConn& pc, ssl::stream<Stream>& tls, const std::string& host,
                        Canceler* cancel);
  kit::Status Connect(PersistConn& pc, const std::string& target, const Url& proxy,
                      const OpContext& ctx);
  kit::Result<ResponsePtr> Exchange(std::unique_ptr<PersistConn>& pc, const Request& req,
                                    const Url& u, bool* retryable);
};

// The body of one response, together with the connection it arrives on. It holds that connection
// until the body has been read to its end, a read fails or the response is closed; Finish then
// decides between the pool and closing.
class ResponseBody {
 public:
  // Keeps the pool alive for as long as a response exists, even if the Transport itself has been
  // destroyed by then.
  std::shared_ptr<Transport::Impl> impl;
  std::unique_ptr<PersistConn> pc;
  std::unique_ptr<Parser> parser;
  std::shared_ptr<Canceler> cancel;
  // Whether both sides agreed to go on: the reply allows it and the request did not say
  // "Connection: close".
  bool keep_alive = false;
  // Set once the parser has seen the end of the message. It refers to the raw body; with gzip the
  // inflater has an end of its own.
  bool done = false;
  // The first error is kept and returned by all later calls of Read, so a broken body cannot look
  // like a complete one afterwards.
  std::optional<kit::Error> failed;
  std::unique_ptr<Inflater> inflater;

  kit::Result<size_t> ReadRaw(char* buf, size_t n);
  kit::Result<size_t> Read(char* buf, size_t n);
  // Gives the connection back when it can carry another request, else closes it.
  void Finish(bool reusable) {
    // The pointer is empty after the first call, which makes further calls harmless, such as the
    // one from Response::Close after a body read to its end.
    if (!pc) return;
    // All conditions must hold. After a cancellation the connection is given up even if the body
    // was complete, as the cancelling side may still be acting on it.
    if (reusable && keep_alive && !pc->tcp->Broken() && !(cancel && cancel->Cancelled())) {
      impl->PutIdle(std::move(pc));
    }
    pc.reset();
  }
};

std::unique_ptr<PersistConn> Transport::Impl::GetIdle(const std::string& key) {
  std::vector<std::unique_ptr<PersistConn>> dead;  // closed after the lock is let go
  std::unique_ptr<PersistConn> found;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Expired connections are taken out first, so that none of them can be handed out below.
    SweepLocked(dead);
    auto it = idle.find(key);
    if (it != idle.end()) {
      while (!it->second.empty() && !found) {
        // Takes the most recently used connection, which is the least likely to have been closed
        // by the server. Unusable ones are discarded until one fits or the list is empty.
        std::unique_ptr<PersistConn> pc = std::move(it->second.back());
        it->second.pop_back();
        if (pc->Usable()) {
          found = std::move(pc);
        } else {
          dead.push_back(std::move(pc));
        }
      }
      if (it->second.empty()) idle.erase(it);
    }
  }
  if (found) found->reused = true;
  return found;
}

void Transport::Impl::PutIdle(std::unique_ptr<PersistConn> pc) {
  // Declared before the lock and therefore destroyed after it: closing connections does not hold
  // up other users of the pool.
  std::vector<std::unique_ptr<PersistConn>> dead;
  std::lock_guard<std::mutex> lock(mu);
  SweepLocked(dead);
  auto& list = idle[pc->key];
  // With the list full the returning connection is closed, not an older one. A limit of 0 thus
  // switches keep-alive off.
  if (list.size() >= s.max_idle_conns_per_host) {
    dead.push_back(std::move(pc));
    return;
  }
  pc->idle_since = clock->Monotonic();
  list.push_back(std::move(pc));
}

void Transport::Impl::SweepLocked(std::vector<std::unique_ptr<PersistConn>>& dead) {
  // A timeout of zero or less means that idle connections do not expire.
  if (s.idle_conn_timeout <= std::chrono::nanoseconds::zero()) return;
  kit::Instant now = clock->Monotonic();
  for (auto it = idle.begin(); it != idle.end();) {
    auto& list = it->second;
    // Stops at the first connection that is young enough, since those behind it came in later.
    // With a timeout of 90 s, ages of 100, 95 and 20 s lose the first two.
    while (!list.empty() && now - list.front()->idle_since >= s.idle_conn_timeout) {
      dead.push_back(std::move(list.front()));
      list.pop_front();
    }
    // Empty lists are removed so that the map does not grow with each destination ever contacted.
    // erase returns the next valid iterator, which is why the loop header has no increment.
    it = list.empty() ? idle.erase(it) : std::next(it);
  }
}

// Runs the handshake on one TLS layer and turns its outcome into a status. It is a template
// because the layer lies either on the socket or on another TLS stream. DialConn uses it for an
// https proxy and for the destination.
template <class Stream>
kit::Status Transport::Impl::Handshake(PersistConn& pc, ssl::stream<Stream>& tls,
                                       const std::string& host, Canceler* cancel) {
  SSL* h = tls.native_handle();
  bool is_ip = ParseIP(host).has_value();
  // Server name indication carries host names; IP addresses are not permitted in it.
  if (!is_ip) SSL_set_tlsext_host_name(h, host.c_str());
  if (s.skip_verify) {
    tls.set_verify_mode(ssl::verify_none);
  } else {
    tls.set_verify_mode(ssl::verify_peer);
    X509_VERIFY_PARAM* param = SSL_get0_param(h);
    // Refuses certificates whose wildcard covers just part of a label, such as "f*.example.com";
    // "*.example.com" is still accepted.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
  }
  // The limit starts here, separately for each handshake. Through an https proxy to an https
  // destination there are two of them, each with the full time.
  OpContext ctx{After(s.tls_handshake_timeout), cancel};
  // A handshake handler receives just an error code, while Run's handler also wants a byte count;
  // the inner lambda supplies 0.
  Conn::OpResult r = pc.tcp->Run(ctx, [&](auto handler) {
    tls.async_handshake(
        ssl::stream_base::client,
        [h = std::move(handler)](const boost::system::error_code& e) mutable { h(e, 0); });
  });
  if (r.end == Conn::End::kDone && !r.ec) return kit::Ok();
  if (r.end == Conn::End::kTimeout) return kit::Error("TLS handshake timeout", kTimeoutCode);
  if (r.end == Conn::End::kCanceled) return kit::Error(CancelText(*cancel, ""), kCanceledCode);
  // Asked before the general error text, because a refused certificate otherwise shows up as an
  // unspecific handshake failure. This gives texts such as "hostname mismatch".
  long verify = SSL_get_verify_result(h);
  if (!s.skip_verify && verify != X509_V_OK) {
    return kit::Error(std::string("tls: failed to verify certificate: ") +
                      X509_verify_cert_error_string(verify));
  }
  std::string reason =
      r.ec.category() == asio::error::get_ssl_category() ? r.ec.message() : ErrorText(r.ec);
  return kit::Error("tls: handshake with " + host + " failed: " + reason);
}

// Opens a tunnel through an HTTP proxy with CONNECT.
kit::Status Transport::Impl::Connect(PersistConn& pc, const std::string& target, const Url& proxy,
                                     const OpContext& ctx) {
  std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.has_user) head += "Proxy-Authorization: " + BasicAuth(proxy) + "\r\n";
  head += "\r\n";
  Conn::OpResult w =
      pc.Io(ctx, [&](auto& s, auto h) { asio::async_write(s, asio::buffer(head), std::move(h)); });
  // The head may contain the proxy's credentials, so it is overwritten as soon as it is no longer
  // needed. This must come after the write, which reads from this very buffer.
  std::fill(head.begin(), head.end(), '\0');
  // Gives failures of the write and of the read the same form: a cancellation keeps its own text
  // and code, a timeout becomes "i/o timeout", and other errors keep the system's text and value.
  auto fail = [&](const Conn::OpResult& r, std::string_view what) {
    if (r.end == Conn::End::kCanceled)
      return kit::Error(CancelText(*ctx.cancel, ""), kCanceledCode);
    std::string cause = r.end == Conn::End::kTimeout ? "i/o timeout" : ErrorText(r.ec);
    return kit::Error(fmt::format("proxyconnect tcp: {}: {}", what, cause),
                      r.end == Conn::End::kTimeout ? kTimeoutCode : r.ec.value());
  };
  if (w.end != Conn::End::kDone || w.ec) return fail(w, "writing CONNECT");
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.skip(true);  // a reply to CONNECT has no body: the tunnel follows
  parser.header_limit(kMaxHeaderBytes);
  Conn::OpResult r = pc.Io(
      ctx, [&](auto& s, auto h) { bhttp::async_read_header(s, pc.buffer, parser, std::move(h)); });
  if (r.end != Conn::End::kDone || r.ec) return fail(r, "reading the reply to CONNECT");
  const auto& res = parser.get();
  // Just 200 counts as an open tunnel. Another status, for example 407 for missing credentials, is
  // reported with its code and reason.
  if (res.result_int() != 200) {
    return kit::Error(fmt::format("proxy refused CONNECT to {}: {} {}", target, res.result_int(),
                                  std::string_view(res.reason().data(), res.reason().size())));
  }
  return kit::Ok();
}

kit::Result<std::unique_ptr<PersistConn>> Transport::Impl::DialConn(const Url& u,
                                                                    const std::optional<Url>& proxy,
                                                                    const std::string& key,
                                                                    Canceler* cancel) {
  auto pc = std::make_unique<PersistConn>();
  pc->key = key;
  const std::string target = CanonicalAddr(u, DefaultPort(u.scheme));
  const bool https = u.scheme == "https";
  // One absolute deadline for the connection to the proxy and the CONNECT exchange. The TLS
  // handshake with an https proxy has its own limit, but its time also runs against this one.
  OpContext dial_ctx{After(s.connect_timeout), cancel};

  if (proxy && (proxy->scheme == "socks5" || proxy->scheme == "socks5h")) {
    // The target is passed on as "host:port", and both spellings of the scheme are treated alike.
    // The port 1080 is used when the proxy's URL gives none.
    proxy::Socks5 socks(proxy->user, proxy->password, CanonicalAddr(*proxy, "1080"), dialer);
    auto conn = socks.DialContext(dial_ctx, "tcp", target);
    if (!conn.ok()) return conn.error();
    pc->tcp = std::move(*conn);
  } else if (proxy) {
    const std::string proxy_addr = CanonicalAddr(*proxy, DefaultPort(proxy->scheme));
    auto conn = dialer->DialContext(dial_ctx, "tcp", proxy_addr);
    if (!conn.ok()) {
      // The prefix tells a failure to reach the proxy from a failure to reach the destination. The
      // code is carried over so that callers can still recognise timeouts and cancellations.
      return kit::Error("proxyconnect tcp: " + conn.error().text(),
                        conn.error().code().value_or(0));
    }
    pc->tcp = std::move(*conn);
    if (proxy->scheme == "https") {
      {
        // Creating the stream uses the context that SetRootCAs changes, so both happen under mu.
        // The handshake runs after the lock is released: a slow server must not block the pool.
        std::lock_guard<std::mutex> lock(mu);
        if (kit::Status st = SystemRootsLocked(); !st.ok()) return st.error();
        pc->tls = std::make_unique<TlsStream>(pc->tcp->Socket(), ssl_ctx);
      }
      // The proxy's certificate is checked against the proxy's host name, with the same roots and
      // the same skip_verify as a destination's.
      kit::Status st = Handshake(*pc, *pc->tls, proxy->Hostname(), cancel);
      if (!st.ok()) return kit::Error("proxyconnect tcp: " + st.error().text());
    }
    // For https the proxy just passes bytes through a tunnel. For plain http it handles the
    // request itself, so it needs the full URL in the request line and the credentials with each
    // request.
    if (https) {
      kit::Status st = Connect(*pc, target, *proxy, dial_ctx);
      if (!st.ok()) return st.error();
    } else {
      pc->absolute_form = true;
      pc->proxy_auth = BasicAuth(*proxy);
    }
  } else {
    auto conn = dialer->DialContext(dial_ctx, "tcp", target);
    if (!conn.ok()) return conn.error();
    pc->tcp = std::move(*conn);
  }

  if (https) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (kit::Status st = SystemRootsLocked(); !st.ok()) return st.error();
      // A tls stream that exists already leads to the https proxy; the destination's TLS then runs
      // inside it. Otherwise this is the first layer on the socket.
      if (pc->tls) {
        pc->tls2 = std::make_unique<TlsInTls>(*pc->tls, ssl_ctx);
      } else {
        pc->tls = std::make_unique<TlsStream>(pc->tcp->Socket(), ssl_ctx);
      }
    }
    kit::Status st = pc->tls2 ? Handshake(*pc, *pc->tls2, u.Hostname(), cancel)
                              : Handshake(*pc, *pc->tls, u.Hostname(), cancel);
    if (!st.ok()) return st.error();
  }
  return pc;
}

kit::Result<ResponsePtr> Transport::Impl::Exchange(std::unique_ptr<PersistConn>& pc,
                                                   const Request& req, const Url& u,
                                                   bool* retryable) {
  *retryable = false;
  // Stays valid through the whole exchange, because req holds a shared pointer to it. Transport
  // users may leave it empty, while Client::Do fills it in.
  Canceler* cancel = req.cancel.get();
  const bool head_only = req.method == "HEAD";
  // A request that may be sent twice without changing its effect, and whose body, if any, is still
  // at hand. A body reader has been used up by the first try.
  const bool replayable = !req.body_reader && (req.method == "GET" || req.method == "HEAD" ||
                                               req.method == "OPTIONS" || req.method == "TRACE");
  auto cancel_error = [&]() { return kit::Error(CancelText(*cancel, ""), kCanceledCode); };

  // The request head.
  std::string head = req.method + " ";
  if (pc->absolute_form) {
    head += u.scheme + "://" + u.host + u.RequestURI();
  } else {
    head += u.RequestURI();
  }
  head += " HTTP/1.1\r\nHost: " + u.host + "\r\n";
  // Compression is asked for just when the caller has no say in it. A caller that sets
  // Accept-Encoding gets the bytes as they come, and part of a gzip stream, as Range could
  // produce, cannot be inflated by itself.
  bool add_gzip = !head_only && !req.header.Has("Accept-Encoding") && !req.header.Has("Range");
  bool close_asked = false;
  for (const auto& [name, value] : req.header.Fields()) {
    // These three come from the URL and the body below. A caller's value would send them twice or
    // contradict the real length. The names are in canonical form, so comparing them exactly is
    // enough.
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding") continue;
    // The field is still sent; the flag also keeps this side from pooling the connection
    // afterwards.
    if (name == "Connection" && EqualFold(value, "close")) close_asked = true;
    head += name + ": " + value + "\r\n";
  }
  // A string body has a known length and a reader is sent in chunks. Methods that normally carry a
  // body state a length of 0, as some servers insist on one.
  if (req.body) {
    head += "Content-Length: " + std::to_string(req.body->size()) + "\r\n";
  } else if (req.body_reader) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    head += "Content-Length: 0\r\n";
  }
  if (add_gzip) head += "Accept-Encoding: gzip\r\n";
  if (pc->absolute_form && !pc->proxy_auth.empty() && !req.header.Has("Proxy-Authorization")) {
    head += "Proxy-Authorization: " + pc->proxy_auth + "\r\n";
  }
  head += "\r\n";

  // Sending has no time limit of its own; just a cancellation, which includes the client's
  // timeout, ends a stalled write.
  OpContext io_ctx{kNoDeadline, cancel};
  auto write = [&](std::string_view data) -> Conn::OpResult {
    return pc->Io(io_ctx, [&](auto& s, auto h) {
      asio::async_write(s, asio::buffer(data.data(), data.size()), std::move(h));
    });
  };
  auto io_error = [&](const Conn::OpResult& r, std::string_view op) {
    if (r.end == Conn::End::kCanceled) return cancel_error();
    if (r.end == Conn::End::kTimeout)
      return kit::Error(std::string(op) + ": i/o timeout", kTimeoutCode);
    return kit::Error(std::string(op) + ": " + ErrorText(r.ec), r.ec.value());
  };

  // Head and body go out in one write. A byte count of 0 on failure therefore means that the
  // server got nothing of the request.
  std::string first = req.body ? head + *req.body : head;
  Conn::OpResult w = write(first);
  if (w.end != Conn::End::kDone || w.ec) {
    // A reused connection that the server had closed takes no byte: nothing was sent, so the
    // request may go again on a new connection.
    *retryable = pc->reused && w.end == Conn::End::kDone && (w.n == 0 || replayable);
    return io_error(w, "write " + u.host);
  }
  if (req.body_reader) {
    std::vector<char> chunk(kChunkSize);
    while (true) {
      kit::Result<size_t> n = req.body_reader->Read(chunk.data(), chunk.size());
      // The terminating chunk has not been sent, so the server cannot take the body for complete.
      // The connection stays with RoundTrip, which closes it.
      if (!n.ok()) return n.error();
      // The size is in hexadecimal: 26 bytes are announced as "1a". At the end of the reader n is
      // 0 and the piece becomes "0", an empty line and thus the end of the body.
      std::string piece = fmt::format("{:x}\r\n", *n);
      piece.append(chunk.data(), *n);
      piece += *n == 0 ? "\r\n" : "\r\n";
      Conn::OpResult cw = write(piece);
      if (cw.end != Conn::End::kDone || cw.ec) return io_error(cw, "write " + u.host);
      if (*n == 0) break;
    }
  }

  // The reply's head, within the response header timeout from the end of the request.
  auto parser = std::make_unique<Parser>();
  // Made once, outside the loop: interim replies do not extend the time allowed for the real one.
  OpContext header_ctx{After(s.response_header_timeout), cancel};
  while (true) {
    parser->header_limit(kMaxHeaderBytes);
    // No limit of the parser's own (the reader decides); boost::none is misread by this Beast.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    // A reply to HEAD may announce a length without sending a body. Without this the parser would
    // wait for bytes that do not come.
    if (head_only) parser->skip(true);
    Conn::OpResult r = pc->Io(header_ctx, [&](auto& st, auto h) {
      bhttp::async_read_header(st, pc->buffer, *parser, std::move(h));
    });
    if (r.end == Conn::End::kTimeout) {
      return kit::Error("timeout awaiting response headers", kTimeoutCode);
    }
    if (r.end == Conn::End::kCanceled) return cancel_error();
    // The usual picture of an idle connection that the server closed just as the request went out.
    // For a reused connection and a replayable request RoundTrip tries again; otherwise the server
    // may have acted on the request already, so it is not repeated.
    if (r.ec == bhttp::error::end_of_stream || r.ec == asio::error::connection_reset ||
        r.ec == asio::error::eof) {
      *retryable = pc->reused && replayable;
      return kit::Error("server closed the connection before replying");
    }
    // TLS reports a connection closed without a close-notify in this way. Once part of a reply has
    // arrived, the request is not sent again.
    if (r.ec == ssl::error::stream_truncated) {
      *retryable = pc->reused && replayable && !parser->got_some();
      return kit::Error("server closed the connection before replying");
    }
    if (r.ec) return kit::Error("reading the reply: " + r.ec.message());
    int code = parser->get().result_int();
    // Replies such as 100 and 103 announce that another one follows, and a parser can read just
    // one message. 101 is excepted because it is final: the protocol changes after it.
    if (code >= 100 && code < 200 && code != 101) {
      parser = std::make_unique<Parser>();  // an interim reply; the real one follows
      continue;
    }
    break;
  }

  const auto& msg = parser->get();
  auto resp = std::make_unique<Response>();
  resp->status_code = msg.result_int();
  std::string_view reason(msg.reason().data(), msg.reason().size());
  // The reason may be missing from the status line. The standard text is filled in, so that
  // "HTTP/1.1 200" also gives "200 OK".
  if (reason.empty()) {
    auto std_reason = bhttp::obsolete_reason(msg.result());
    reason = std::string_view(std_reason.data(), std_reason.size());
  }
  resp->status =
      std::to_string(resp->status_code) + (reason.empty() ? "" : " ") + std::string(reason);
  resp->proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : msg) {
    resp->header.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                     std::string_view(field.value().data(), field.value().size()));
  }
  // By the rules of HTTP these replies have no body, whatever their headers say.
  bool no_body = head_only || resp->status_code == 204 || resp->status_code == 304 ||
                 (resp->status_code >= 100 && resp->status_code < 200);
  if (resp->status_code == 204 || resp->status_code == 304) {
    resp->content_length = 0;
  } else if (!msg.chunked()) {
    std::string cl = resp->header.Get("Content-Length");
    // Digits alone, and at most 18 of them, so the number fits into 64 bits and stoll cannot
    // throw. Other values leave the length as it was.
    if (!cl.empty() && cl.find_first_not_of("0123456789") == std::string::npos && cl.size() < 19) {
      resp->content_length = std::stoll(cl);
    }
  }
  // For HEAD the announced length is kept, as it is what the caller asked about.
  if (no_body && !head_only) resp->content_length = 0;

  auto body = std::make_unique<ResponseBody>();
  body->impl = shared_from_this();
  body->cancel = req.cancel;
  body->keep_alive = msg.keep_alive() && !close_asked;
  bool empty = no_body || resp->content_length == 0 || parser->is_done();
  // Undone just when this transport asked for it. The headers that describe the compressed form
  // are removed and the length becomes -1, because the inflated size is not known in advance.
  if (add_gzip && !empty && EqualFold(resp->header.Get("Content-Encoding"), "gzip")) {
    resp->header.Del("Content-Encoding");
    resp->header.Del("Content-Length");
    resp->content_length = -1;
    resp->uncompressed = true;
    body->inflater = std::make_unique<Inflater>();
    if (!body->inflater->ok()) return kit::Error("gzip: cannot set up the decompression");
  }
  body->parser = std::move(parser);
  // From here on the caller's pointer is empty and the response owns the connection.
  body->pc = std::move(pc);
  // Without a body there will be no read that finds its end, so the connection goes back to the
  // pool now and not when the response is closed.
  if (empty) {
    body->done = true;
    body->Finish(true);
  }
  resp->body_ = std::move(body);
  return resp;
}

// Reads body bytes as they were sent, after chunked framing is removed but before gzip. Returns 0
// at the end, and gives up the connection as soon as the end or an error is seen.
kit::Result<size_t> ResponseBody::ReadRaw(char* buf, size_t n) {
  while (true) {
    if (done || !pc) return size_t{0};
    if (parser->is_done()) {
      done = true;
      Finish(true);
      return size_t{0};
    }
    auto& b = parser->get().body();
    // The body type writes straight into the caller's buffer. The parser advances data and lowers
    // size, so the space left over tells below how much arrived.
    b.data = buf;
    b.size = n;
    b.more = true;
    Conn::OpResult r = pc->Io(OpContext{kNoDeadline, cancel.get()}, [&](auto& s, auto h) {
      bhttp::async_read_some(s, pc->buffer, *parser, std::move(h));
    });
    size_t got = n - parser->get().body().size;
    boost::system::error_code ec = r.ec;
    // Signals that the caller's buffer is full. That is the normal outcome of a partial read, not
    // an error.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == ssl::error::stream_truncated && parser->got_some()) {
      // A server that closes TLS without a close-notify at the end of a body read to its close.
      boost::system::error_code eof_ec;
      // Tells the parser that the input has ended. It accepts this for a body that runs to the
      // close, but reports an error if a length or a final chunk is still owed; just the accepted
      // case continues.
      parser->put_eof(eof_ec);
      ec = eof_ec;
      if (!ec) keep_alive = false;
    }
    if (r.end == Conn::End::kCanceled) {
      // The connection is closed before the error is stored: the rest of the body is still under
      // way and would be taken for the reply to the next request.
      Finish(false);
      failed = kit::Error(CancelText(*cancel, "while reading body"), kCanceledCode);
      return *failed;
    }
    if (r.end == Conn::End::kTimeout || ec) {
      Finish(false);
      // These codes all mean that the server stopped before the message was complete. They get one
      // common text, as for a truncated file.
      if (ec == bhttp::error::partial_message || ec == asio::error::eof ||
          ec == bhttp::error::end_of_stream) {
        failed = kit::Error("unexpected EOF");
      } else {
        failed = kit::Error("reading the body: " + ec.message());
      }
      return *failed;
    }
    // A read can consume just framing, such as a chunk header, and yield no data. It is then
    // repeated, because a result of 0 would tell the caller that the body has ended.
    if (got > 0) {
      // The end is noticed together with the last bytes, so the connection is free for others even
      // if the caller does not read once more to get 0.
      if (parser->is_done()) {
        done = true;
        Finish(true);
      }
      return got;
    }
  }
}

kit::Result<size_t> ResponseBody::Read(char* buf, size_t n) {
  if (failed) return *failed;
  // Answered before anything else is touched: with no room in the buffer, the loops below could
  // make no progress.
  if (n == 0) return size_t{0};
  if (!inflater) return ReadRaw(buf, n);
  while (true) {
    if (inflater->ended()) return size_t{0};
    if (inflater->NeedsInput()) {
      kit::Result<size_t> raw = ReadRaw(inflater->InputBuffer(), Inflater::kInputSize);
      if (!raw.ok()) return raw.error();
      // The raw body ended but the gzip stream did not, so the data is cut off. Returning 0 here
      // would pass it off as complete.
      if (*raw == 0) {
        failed = kit::Error("unexpected EOF");
        return *failed;
      }
      inflater->SetInput(*raw);
    }
    kit::Result<size_t> made = inflater->Inflate(buf, n);
    if (!made.ok()) {
      failed = made.error();
      Finish(false);
      return *failed;
    }
    // The inflater may reach its end before the parser has seen the end of the message, for
    // example with the final chunk still unread.
    if (inflater->ended() && !done) {
      // The rest of the body (normally nothing) is read so the connection can be reused.
      char rest[256];
      while (!done && ReadRaw(rest, sizeof rest).ok()) {
      }
    }
    // Input can be used up by the gzip header without giving any output. The loop then goes on,
    // since 0 is reserved for the end.
    if (*made > 0) return made;
  }
}

// ---------------------------------------------------------------------------------------------
// Response

Response::Response() = default;
// A response that is dropped without being read gives up its connection here.
Response::~Response() { Close(); }

kit::Result<size_t> Response::Read(char* buf, size_t n) {
  if (!body_) return size_t{0};
  return body_->Read(buf, n);
}

// Collects the body until Read returns 0. An error discards what was read so far.
kit::Result<std::string> Response::ReadAll(size_t limit) {
  std::string out;
  char buf[16 * 1024];
  while (true) {
    kit::Result<size_t> n = Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    // Checked before appending, so out does not grow beyond the limit. A body of exactly limit
    // bytes passes; one more byte closes the response and gives the error.
    if (out.size() + *n > limit) {
      Close();
      return kit::Error(fmt::format("reply body longer than {} bytes", limit));
    }
    out.append(buf, *n);
  }
}

void Response::Close() {
  if (!body_) return;
  // A body read to its end has already returned its connection, and this does nothing. An
  // unfinished one is closed and not drained, which could take any length of time.
  body_->Finish(body_->done);
  body_.reset();
}

// ---------------------------------------------------------------------------------------------
// Transport

Transport::Transport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transport::~Transport() = default;

// Builds the transport without opening a connection. Faulty client certificates are reported here,
// not at the first request.
kit::Result<std::shared_ptr<Transport>> Transport::Make(TransportSettings settings) {
  auto impl = std::make_shared<Impl>();
  impl->s = std::move(settings);
  impl->clock = impl->s.clock != nullptr ? impl->s.clock : &kit::RealClock();
  impl->dialer =
      impl->s.dialer ? impl->s.dialer : std::make_shared<TimeoutDialer>(impl->s.connect_timeout);
  boost::system::error_code ec;
  // Switches off the protocols before TLS 1.2.
  impl->ssl_ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                                ssl::context::no_tlsv1_1,
                            ec);
  impl->system_roots_pending = true;
  // One of the two is enough to enter this branch, so a certificate without its key is an error
  // and is not silently ignored. The certificate is loaded first, as loading the key compares it
  // with the certificate.
  if (!impl->s.client_cert_pem.empty() || !impl->s.client_key_pem.empty()) {
    impl->ssl_ctx.use_certificate_chain(asio::buffer(impl->s.client_cert_pem), ec);
    if (ec) return kit::Error("tls: client certificate: " + ec.message());
    impl->ssl_ctx.use_private_key(asio::buffer(impl->s.client_key_pem), ssl::context::pem, ec);
    if (ec) return kit::Error("tls: client key: " + ec.message());
  }
  return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}

// Takes effect for connections made from now on; idle ones keep the trust they were opened with.
// Callers that want the new roots applied to all requests also call CloseIdleConnections.
void Transport::SetRootCAs(std::shared_ptr<const CertPool> pool) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (pool) {
    // This call adds a reference of its own, so the pool and the context share the store. The call
    // in the other branch takes over the new store, which is why nothing frees it here.
    SSL_CTX_set1_cert_store(impl_->ssl_ctx.native_handle(), pool->store());
  } else {
    SSL_CTX_set_cert_store(impl_->ssl_ctx.native_handle(), X509_STORE_new());
  }
  // Has to come before the move below, which empties pool. Without a pool the new empty store
  // waits for the system's roots.
  impl_->system_roots_pending = !pool;
  impl_->roots = std::move(pool);
}

std::shared_ptr<const CertPool> Transport::RootCAs() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->roots;
}

void Transport::CloseIdleConnections() {
  // Declared before the lock, so the connections are closed after it is released. Connections in
  // use are not in the map and are not affected.
  std::map<std::string, std::deque<std::unique_ptr<PersistConn>>> dead;
  std::lock_guard<std::mutex> lock(impl_->mu);
  dead.swap(impl_->idle);
}

size_t Transport::IdleConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  size_t n = 0;
  for (const auto& [key, list] : impl_->idle) n += list.size();
  return n;
}

// The settings as given to Make. A clock or dialer chosen there as a default does not appear in
// them.
const TransportSettings& Transport::settings() const { return impl_->s; }

// Sends one request without following redirects. Everything about the request is checked before a
// connection is opened. A line break in a method or header would otherwise end the field early and
// add lines to the head.
kit::Result<ResponsePtr> Transport::RoundTrip(const Request& req) {
  kit::Result<Url> parsed = ParseUrl(req.url);
  if (!parsed.ok()) return parsed.error();
  const Url& u = *parsed;
  if (u.scheme != "http" && u.scheme != "https") {
    return kit::Error("unsupported protocol scheme " + kit::Quote(u.scheme));
  }
  if (u.host.empty()) return kit::Error("no Host in request URL");
  if (!IsToken(req.method)) return kit::Error("invalid method " + kit::Quote(req.method));
  for (const auto& [name, value] : req.header.Fields()) {
    if (!IsToken(name)) return kit::Error("invalid header field name " + kit::Quote(name));
    // The value may be a credential: only the name is named.
    if (!IsFieldValue(value))
      return kit::Error("invalid header field value for " + kit::Quote(name));
  }
  if (req.body && req.body_reader) return kit::Error("a request has one body, not two");

  std::optional<Url> proxy;
  if (impl_->s.proxy) {
    kit::Result<std::optional<Url>> p = impl_->s.proxy(u);
    if (!p.ok()) return p.error();
    proxy = std::move(*p);
  }
  // Checked here because DialConn takes any scheme other than the SOCKS ones for an HTTP proxy.
  if (proxy && proxy->scheme != "http" && proxy->scheme != "https" && proxy->scheme != "socks5" &&
      proxy->scheme != "socks5h") {
    return kit::Error("unsupported proxy scheme " + kit::Quote(proxy->scheme));
  }
  // Connections are shared by requests to the same destination through the same proxy (with
  // the same credentials); plain http through an HTTP proxy shares one per proxy.
  std::string key;
  if (proxy) key = proxy->String() + "|";
  key += (proxy && (proxy->scheme == "http" || proxy->scheme == "https") && u.scheme == "http")
             ? std::string("http|*")
             : u.scheme + "|" + CanonicalAddr(u, DefaultPort(u.scheme));

  // At most two tries. The second happens just when Exchange found that the first failed on a
  // reused connection in a way that allows repeating. The failed connection is closed at the end
  // of the round.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<PersistConn> pc = impl_->GetIdle(key);
    if (!pc) {
      kit::Result<std::unique_ptr<PersistConn>> dialed =
          impl_->DialConn(u, proxy, key, req.cancel.get());
      if (!dialed.ok()) return dialed.error();
      pc = std::move(*dialed);
    }
    bool retryable = false;
    kit::Result<ResponsePtr> res = impl_->Exchange(pc, req, u, &retryable);
    if (res.ok() || !retryable || attempt > 0 || (req.cancel && req.cancel->Cancelled())) {
      return res;
    }
  }
}

namespace {

std::shared_mutex stack_dump_mu;
bool stack_dump_on = false;  // guarded by stack_dump_mu

void DumpStacksIfOn() {
  {
    std::shared_lock<std::shared_mutex> lock(stack_dump_mu);
    if (!stack_dump_on) return;
  }
  // Written into memory, which cannot fail: no "Error writing stackTrace" case remains.
  const std::string stacks = kit::AllTaskStacks();
  std::string hex;
  hex.reserve(stacks.size() * 2);
  static constexpr char kDigits[] = "0123456789abcdef";
  // Read as unsigned because a negative char would index before the start of kDigits. For example,
  // the letter g (0x67) becomes "67".
  for (unsigned char c : stacks) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  log::Printf("{}", hex);
}

}  // namespace

void SetStackDumpOnSlowCancel(bool on) {
  std::unique_lock<std::shared_mutex> lock(stack_dump_mu);
  stack_dump_on = on;
}

// Cancels the request through its Canceler and logs how long that took. A watcher writes the
// stacks of all tasks if the cancellation hangs for a minute and the dump is switched on.
void Transport::CancelRequest(const Request& req) {
  kit::Instant start = impl_->clock->Monotonic();
  kit::Result<Url> u = ParseUrl(req.url);
  // Just path and query are logged, not the host or user information. A URL that does not parse is
  // shown as an empty one.
  std::string uri = u.ok() ? u->RequestURI() : std::string();
  log::Warnf("Cancelling request with uri {}", kit::Quote(uri));
  kit::Signal cancelled;
  kit::Clock* clock = impl_->clock;
  // The task refers to a local variable, so it has to be joined before this function returns.
  kit::Task timer = kit::Go("cancel-watch", [&cancelled, clock] {
    if (!cancelled.WaitFor(std::chrono::seconds(60), *clock)) DumpStacksIfOn();
  });
  if (req.cancel) req.cancel->Cancel(kit::Error("request canceled", kCanceledCode));
  // Wakes the watcher. Without this, Join would wait out the full 60 seconds.
  cancelled.Close();
  timer.Join();
  log::Warnf("Request with uri {} successfully cancelled after {}", kit::Quote(uri),
             impl_->clock->Monotonic() - start);
}

// ---------------------------------------------------------------------------------------------
// Client and the process defaults

namespace {

// The form of the method used in error texts: "GET" and an empty method both give "Get".
std::string MethodOp(std::string_view method) {
  std::string m = method.empty() ? std::string("GET") : std::string(method);
  for (size_t i = 1; i < m.size(); ++i) {
    m[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
  }
  return m;
}

// Guards both slots. Do calls DefaultTransport before it does any work of its own and does not
// hold this lock while sending.
std::mutex defaults_mu;
std::shared_ptr<Transport>& DefaultTransportSlot() {
  // Allocated once and not freed on purpose, so the slot can still be used by code that runs while
  // static objects are being destroyed.
  static auto* slot = new std::shared_ptr<Transport>();
  return *slot;
}
std::shared_ptr<const Client>& DefaultClientSlot() {
  static auto* slot =
      new std::shared_ptr<const Client>(std::make_shared<Client>(std::chrono::nanoseconds::zero()));
  return *slot;
}

}  // namespace

kit::Result<ResponsePtr> Client::Do(Request req) const {
  // Looked up at each call, so a client without a transport of its own follows a later
  // SetDefaultTransport.
  std::shared_ptr<Transport> transport = transport_ ? transport_ : DefaultTransport();
  std::string op = MethodOp(req.method);
  if (!req.cancel) req.cancel = std::make_shared<Canceler>();
  if (timeout_ > std::chrono::nanoseconds::zero()) {
    // The callback is stored in the Canceler itself. A shared pointer in it would make the
    // Canceler keep itself alive.
    std::weak_ptr<Canceler> weak = req.cancel;
    // The limit is not lifted when RoundTrip returns: the response's body holds the same Canceler,
    // so reading it falls under the limit as well.
    req.cancel->SetDeadline(
        After(timeout_),
        [transport, weak, url = req.url, method = req.method] {
          Request r;
          r.method = method;
          r.url = url;
          r.cancel = weak.lock();
          transport->CancelRequest(r);
        },
        kit::Error("request canceled (client timeout exceeded)", kCanceledCode));
  }
  kit::Result<ResponsePtr> res = transport->RoundTrip(req);
  if (res.ok()) return res;
  // After a cancellation the reason for it counts more than the error of the operation that
  // happened to be interrupted.
  std::string cause = req.cancel->Cancelled() ? CancelText(*req.cancel, "") : res.error().text();
  // The URL as written, its user information masked however a URL parser would have split it.
  const std::string shown = kit::MaskValue(req.url);
  std::string text = fmt::format("{} {}: {}", op, kit::Quote(shown), cause);
  const auto& code = res.error().code();
  // The code is carried over, so that checks such as IsCanceled work on the new error too.
  return code ? kit::Error(std::move(text), *code) : kit::Error(std::move(text));
}

// Built at the first call, which is also when the proxy variables of the environment are handed
// over. A failure is a panic because there is no way to return an error.
std::shared_ptr<Transport> DefaultTransport() {
  std::lock_guard<std::mutex> lock(defaults_mu);
  std::shared_ptr<Transport>& slot = DefaultTransportSlot();
  if (!slot) {
    TransportSettings s;
    s.proxy = ProxyFromEnvironment(proxy::GetEnv);
    auto t = Transport::Make(std::move(s));
    if (!t.ok()) throw kit::Panic("default transport: " + t.error().text());
    slot = *t;
  }
  return slot;
}

// Setting a null pointer makes the next DefaultTransport build a new one. Callers that already
// hold the old transport keep it.
void SetDefaultTransport(std::shared_ptr<Transport> transport) {
  std::lock_guard<std::mutex> lock(defaults_mu);
  DefaultTransportSlot() = std::move(transport);
}

// The client present at the start has no time limit. The copy of the pointer keeps a client alive
// for its caller even if it is replaced meanwhile.
std::shared_ptr<const Client> DefaultClient() {
  std::lock_guard<std::mutex> lock(defaults_mu);
  return DefaultClientSlot();
}

void SetDefaultClient(std::shared_ptr<const Client> client) {
  std::lock_guard<std::mutex> lock(defaults_mu);
  DefaultClientSlot() = std::move(client);
}

}  // namespace tq::xnet
