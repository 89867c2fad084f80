#include "support/api_standin.h"

// GCC 12 reports false positives inside Boost.Asio's coroutine frames (their own operator new
// and delete) and Beast's parser when the sanitizers are on.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace tq::support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Json = nlohmann::json;

namespace {

// 256 * 2^20 = 268435456 bytes. Serve applies it to the body as it arrives, before any gzip
// decoding.
constexpr size_t kBodyLimit = 256u << 20;
// Bounds the handshake only; TlsSession lifts the limit before it reads requests.
constexpr auto kTlsHandshakeLimit = std::chrono::seconds(10);

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts are needed since tolower is undefined for negative values.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component: "+" is a blank, %XX a byte (a broken escape stays as it is).
std::string FormDecode(std::string_view s) {
  // "a%2Fb" becomes "a/b": 2 * 16 + 15 = 47 is '/', and i skips the two digits. The bound i + 2 <
  // s.size() makes sure both digits exist, so "100%" stays as it is.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before decoding, so an escaped "%26" or "%3D" stays inside its name or value. "a=1&b&a=2"
// gives a = "2" and b = "": a repeated name keeps its last value, a name without '=' gets an empty
// one.
std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> params;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    params[FormDecode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : FormDecode(pair.substr(eq + 1));
  }
  return params;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two hex digits per byte, high half first; the 32 bytes of SHA-256 give 64 characters.
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// UTC with six digits of microseconds; the remainder by 1000000 drops the whole seconds, which tm
// already holds.
std::string Timestamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros));
  return buf;
}

// The text form of a JSON scalar, as a query parameter would carry it.
std::string ParamText(const Json& v) {
  // Text goes without the JSON quotes, so that "abc" equals the parameter abc; a number such as 7
  // dumps as 7 and true as true.
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// A JSON object of text values, or an error text.
std::optional<std::string> CheckStringMap(const Json& j) {
  // No value means the map is fine. A body that failed to parse is a discarded value, not an
  // object, so it ends here too.
  if (!j.is_object()) return "body is not a JSON object";
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return "value of \"" + k + "\" is not a string";
  }
  return std::nullopt;
}

ApiStandin::Reply JsonReply(int status, const Json& body) {
  return ApiStandin::Reply::Json(status, body.dump());
}

ApiStandin::Reply ErrorReply(int status, std::string_view message) {
  return JsonReply(status, Json{{"error", message}});
}

// One scripted reply, from a script's "replies" entry.
kit::Result<ApiStandin::Reply> ReplyFromScript(const Json& r) {
  ApiStandin::Reply reply;
  // value() and get() throw when a member has the wrong type; the handler below turns that into an
  // error for LoadScript. Missing members just keep the defaults.
  try {
    reply.status = r.value("status", 200);
    // With both given, "json" wins and "body" is ignored.
    if (r.contains("json")) {
      reply.body = r["json"].dump();
    } else {
      reply.body = r.value("body", std::string());
    }
    if (r.contains("headers")) {
      for (const auto& [k, v] : r["headers"].items()) {
        reply.headers.emplace_back(k, v.get<std::string>());
      }
    }
    reply.delay = std::chrono::milliseconds(r.value("delay_ms", 0));
    reply.close = r.value("close", false);
    reply.hang = r.value("hang", false);
    reply.gzip = r.value("gzip", false);
  } catch (const Json::exception& e) {
    return kit::Error(std::string("bad reply in script: ") + e.what());
  }
  // The status line has room for exactly three digits.
  if (reply.status < 100 || reply.status > 999) {
    return kit::Error("bad reply in script: status " + std::to_string(reply.status));
  }
  return reply;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Small public helpers.

bool ApiStandin::MatchRoute(std::string_view pattern, std::string_view path,
                            std::map<std::string, std::string>* vars) {
  // Compares one segment per turn. "/hosts/{host}" against "/hosts/7" first matches the two empty
  // pieces before the leading '/', then "hosts", then stores host = "7".
  std::map<std::string, std::string> found;
  for (;;) {
    const size_t ps = pattern.find('/');
    const size_t qs = path.find('/');
    // One side has a further segment and the other has not, so the lengths differ.
    if ((ps == std::string_view::npos) != (qs == std::string_view::npos)) return false;
    std::string_view pseg = pattern.substr(0, ps);
    std::string_view qseg = path.substr(0, qs);
    if (pseg.size() >= 2 && pseg.front() == '{' && pseg.back() == '}') {
      // A placeholder needs at least one character: "/hosts/" does not match "/hosts/{host}".
      if (qseg.empty()) return false;
      found[std::string(pseg.substr(1, pseg.size() - 2))] = std::string(qseg);
    } else if (pseg != qseg) {
      return false;
    }
    if (ps == std::string_view::npos) break;
    pattern.remove_prefix(ps + 1);
    path.remove_prefix(qs + 1);
  }
  // Written only on a full match, so a failed attempt leaves the caller's vars alone, and callers
  // may try pattern after pattern with the same map.
  if (vars) *vars = std::move(found);
  return true;
}

std::string ApiStandin::Gzip(std::string_view data) {
  z_stream z{};
  // 15 is the largest window; adding 16 tells zlib to write a gzip header and trailer instead of
  // its own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so that the single deflate call with Z_FINISH can take in the input
  // and end the stream.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer from the estimate down to the bytes written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

kit::Result<std::string> ApiStandin::Gunzip(std::string_view data) {
  z_stream z{};
  // The same 15 + 16 as in Gzip: only gzip framing is accepted.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return kit::Error("gzip: cannot start the decoder");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Each turn yields up to 65536 bytes and the loop goes on while inflate reports progress. Input
  // that breaks off early is used up first; the next call then gives Z_BUF_ERROR and ends the
  // loop.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  // Success needs the end of the stream and no input left, so a second gzip member after the first
  // is refused as well.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  std::string message = z.msg ? z.msg : "";
  inflateEnd(&z);
  if (rc == Z_STREAM_END && !whole) return kit::Error("gzip: data after the end of the stream");
  if (!whole) return kit::Error("gzip: " + (message.empty() ? "truncated stream" : message));
  return out;
}

// Makes a P-256 key and a certificate signed with it and returns both as PEM, certificate first.
// Failures in the extensions or the signature are gathered in ok, so key and cert are freed in one
// place.
kit::Result<std::pair<std::string, std::string>> ApiStandin::MakeSelfSignedCertificate(int days) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return kit::Error("cannot make a key");
  X509* cert = X509_new();
  bool ok = cert != nullptr;
  if (ok) {
    // The field counts from zero: 2 stands for X.509 version 3, which extensions require.
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear the number's DER form needs no extra byte to stay positive.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Valid from an hour ago, so a client whose clock is a little behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    // In seconds from now: 2 days are 2 * 86400 = 172800.
    X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(days) * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tq api stand-in"), -1, -1,
                               0);
    // Issuer and subject are the same name, as a self-signed certificate has it.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate stands as both issuer and subject for the extension builder.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const std::pair<int, const char*> exts[] = {
        {NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,digitalSignature,keyCertSign"},
        {NID_ext_key_usage, "serverAuth"},
    };
    for (const auto& [nid, value] : exts) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // X509_add_ext stores a copy, so ext is freed below in either case. Once ok is false it
      // stays false, but the loop still frees what it makes.
      ok = ok && ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
      X509_EXTENSION_free(ext);
    }
    // Comes last because the signature covers the names, dates, key and extensions set above.
    ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  std::string cert_pem, key_pem;
  if (ok) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    char* data = nullptr;
    // data points into the BIO's own memory, so the text must be copied before BIO_free.
    long n = BIO_get_mem_data(b, &data);
    cert_pem.assign(data, static_cast<size_t>(n));
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    n = BIO_get_mem_data(b, &data);
    key_pem.assign(data, static_cast<size_t>(n));
    BIO_free(b);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return kit::Error("cannot make a self-signed certificate");
  return std::make_pair(cert_pem, key_pem);
}

ApiStandin::Reply ApiStandin::Reply::Json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

ApiStandin::Reply ApiStandin::Reply::Redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Serve drops the connection on such a reply before it looks at delay, status or body; the request
// is recorded all the same.
ApiStandin::Reply ApiStandin::Reply::Close() {
  Reply r;
  r.close = true;
  return r;
}

// Serve holds the connection without an answer until Stop cancels its timer.
ApiStandin::Reply ApiStandin::Reply::Hang() {
  Reply r;
  r.hang = true;
  return r;
}

// Returns the first match; HeaderCount tells whether the header was sent more than once.
std::optional<std::string> ApiStandin::Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

size_t ApiStandin::Request::HeaderCount(std::string_view name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return EqualsIgnoreCase(h.first, name);
  }));
}

nlohmann::json ApiStandin::Request::Json() const {
  // A body that is not JSON gives a discarded value instead of an exception. Callers have to test
  // for it with is_discarded or is_object.
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

// ---------------------------------------------------------------------------------------------
// The server.

class ApiStandin::Impl {
 public:
  explicit Impl(Options options) : options_(std::move(options)) {}
  // Stop does nothing if Start failed or Stop has already run, so this holds for an Impl in any
  // state.
  ~Impl() { Stop(); }

  kit::Status Start();
  void Stop();

  uint16_t port() const { return port_; }
  const Options& options() const { return options_; }
  const std::string& certificate_pem() const { return cert_pem_; }
  int connections() const { return connections_.load(); }

  // Scripted replies and state, under mu_.
  struct Script {
    std::string method;
    std::string pattern;
    Reply reply;
  };
  mutable std::mutex mu_;
  // Signalled after each recorded request and once by Stop; WaitForRequests waits on it.
  mutable std::condition_variable arrived_;
  // Reusable replies, searched from the newest back.
  std::vector<Script> standing_;
  // Replies for one use each, searched from the oldest on and ahead of standing_.
  std::deque<Script> queued_;
  std::deque<Request> requests_;
  // A single map for the whole server: the config routes ignore the host and agent in the path.
  std::map<std::string, std::string> agent_config_;
  std::map<std::pair<uint64_t, std::string>, std::map<std::string, std::string>> credentials_;
  std::map<std::string, Json> host_config_;  // by host id text
  std::vector<Json> hosts_;
  std::map<std::string, int64_t> clusters_;
  std::map<std::string, std::string> storage_;  // by "host/agent/key"

  static bool MethodMatches(std::string_view want, std::string_view method) {
    return want == "*" || want == method;
  }

 private:
  template <class Stream>
  asio::awaitable<void> Serve(Stream& stream, uint64_t conn, bool tls);
  asio::awaitable<void> Accept();
  asio::awaitable<void> PlainSession(tcp::socket socket, uint64_t conn);
  asio::awaitable<void> TlsSession(tcp::socket socket, uint64_t conn);

  // Records the request and chooses its answer.
  Reply Answer(Request& req);
  Reply DefaultAnswer(Request& req);
  void Finish(const Request& req, const Reply& reply);

  // Start may fill in the certificate and key before the thread exists; after that it is only
  // read, so it needs no lock.
  Options options_;
  std::string cert_pem_;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  uint64_t next_seq_ = 1;  // under mu_

  std::optional<asio::ssl::context> ssl_;  // outlives the sessions, which refer to it
  // Declared after ssl_ and so destroyed before it: a session still suspended in the loop goes
  // while the TLS context is there.
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
  // Becomes ready when run() returns. Stop can wait on it with a time limit, which a thread's join
  // does not offer.
  std::future<void> done_;
  bool started_ = false;
  // Open connections and pending timers; touched only on the server's thread.
  std::set<beast::tcp_stream*> open_;
  std::set<asio::steady_timer*> timers_;
  bool stopping_ = false;
  // Keeps file writing apart from mu_, so readers of the requests do not wait for the disk.
  std::mutex file_mu_;
};

// Everything that can fail comes before the thread is created, so an error return leaves nothing
// running and started_ false.
kit::Status ApiStandin::Impl::Start() {
  if (options_.tls) {
    if (options_.tls_cert_pem.empty() != options_.tls_key_pem.empty()) {
      return kit::Error("api stand-in: give both a certificate and a key, or neither");
    }
    if (options_.tls_cert_pem.empty()) {
      auto made = MakeSelfSignedCertificate();
      if (!made.ok()) return made.error();
      options_.tls_cert_pem = made->first;
      options_.tls_key_pem = made->second;
    }
    // Set for a given certificate as well as a made one; certificate_pem() hands it to clients
    // that must trust it.
    cert_pem_ = options_.tls_cert_pem;
    ssl_.emplace(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    ssl_->use_certificate_chain(asio::buffer(options_.tls_cert_pem), ec);
    if (!ec) ssl_->use_private_key(asio::buffer(options_.tls_key_pem), asio::ssl::context::pem, ec);
    if (ec) return kit::Error("api stand-in: bad certificate or key: " + ec.message());
  }
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), options_.port);
  acceptor_.open(at.protocol(), ec);
  // Has to be set before bind, so that a fixed port can be taken again soon after an earlier
  // server used it.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return kit::Error("api stand-in: cannot listen on 127.0.0.1:" + std::to_string(options_.port) +
                      ": " + ec.message());
  // With port 0 in the options the system chose one; this is the number clients need.
  port_ = acceptor_.local_endpoint().port();
  // Spawned before the thread starts, since run() returns at once when it has no work.
  asio::co_spawn(ioc_, Accept(), asio::detached);
  std::promise<void> done;
  done_ = done.get_future();
  // The promise is moved into the lambda, which must be mutable for set_value.
  thread_ = std::thread([this, done = std::move(done)]() mutable {
    ioc_.run();
    done.set_value();
  });
  started_ = true;
  return kit::Ok();
}

void ApiStandin::Impl::Stop() {
  if (!started_) return;
  started_ = false;
  // Posted rather than done here because the acceptor, open_, timers_ and stopping_ belong to the
  // server's thread.
  asio::post(ioc_, [this] {
    stopping_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Closing a socket only queues the completion of its pending operation. The sessions resume
    // after this handler has returned, so none of them erases from open_ during the loop.
    for (beast::tcp_stream* s : open_) {
      s->socket().shutdown(tcp::socket::shutdown_both, ec);
      s->socket().close(ec);
    }
    // Wakes delayed and held replies; Serve then sees stopping_ and leaves without writing.
    for (asio::steady_timer* t : timers_) t->cancel();
  });
  // Every session ends once its socket is closed; if one does not, the loop is stopped.
  if (done_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) ioc_.stop();
  // Reached with run() finished or told to stop, so the join does not wait for clients.
  thread_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Waiters look at the requests again and, if still short of their count, go on until their own
    // deadline.
    arrived_.notify_all();
  }
}

asio::awaitable<void> ApiStandin::Impl::Accept() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Stop closes the acceptor, which completes the pending accept with an error. Ending here lets
    // run() return once the sessions are done too.
    if (ec || stopping_) co_return;
    // Numbers start at 1. TLS connections count even if their handshake fails later.
    const uint64_t conn = static_cast<uint64_t>(++connections_);
    if (ssl_) {
      // Detached: the session runs interleaved with this loop on the same thread, so a slow client
      // does not hold up new connections.
      asio::co_spawn(ioc_, TlsSession(std::move(socket), conn), asio::detached);
    } else {
      asio::co_spawn(ioc_, PlainSession(std::move(socket), conn), asio::detached);
    }
  }
}

asio::awaitable<void> ApiStandin::Impl::PlainSession(tcp::socket socket, uint64_t conn) {
  beast::tcp_stream stream(std::move(socket));
  open_.insert(&stream);
  // Swallows what Serve may throw, so that the erase below is reached and no dangling pointer
  // stays in open_.
  try {
    co_await Serve(stream, conn, false);
  } catch (const std::exception&) {
  }
  open_.erase(&stream);
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

asio::awaitable<void> ApiStandin::Impl::TlsSession(tcp::socket socket, uint64_t conn) {
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *ssl_);
  // The TCP layer under the TLS one carries the timeout and is what Stop closes.
  beast::tcp_stream& tcp = beast::get_lowest_layer(stream);
  open_.insert(&tcp);
  try {
    boost::system::error_code ec;
    tcp.expires_after(kTlsHandshakeLimit);
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    // The deadline would otherwise still apply to the reads and writes in Serve, and cut idle
    // connections.
    tcp.expires_never();
    if (!ec) co_await Serve(stream, conn, true);
  } catch (const std::exception&) {
  }
  open_.erase(&tcp);
  boost::system::error_code ec;
  tcp.socket().shutdown(tcp::socket::shutdown_both, ec);
}

template <class Stream>
asio::awaitable<void> ApiStandin::Impl::Serve(Stream& stream, uint64_t conn, bool tls) {
  // Outlives the single request: a read may already take in the first bytes of the next one.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser serves one message only, so each turn needs a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    // The client closing the connection shows up here as an error and ends the session quietly.
    if (ec || stopping_) co_return;
    http::request<http::string_body> msg = parser.release();

    Request req;
    req.connection = conn;
    req.time = std::chrono::system_clock::now();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    // "/api/v2/hosts?id=7" gives the path "/api/v2/hosts" and the query "id=7". Without '?' the
    // substr up to npos keeps the whole target.
    const size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    req.params = ParseQuery(req.query);
    req.version = msg.version();
    req.tls = tls;
    // Kept as a list in arrival order, so repeated headers survive and HeaderCount can count them.
    for (const auto& field : msg) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req.chunked = msg.chunked();
    req.raw_body = std::move(msg.body());
    const bool keep_alive = msg.keep_alive();

    Reply reply = Answer(req);

    if (reply.close) co_return;
    if (reply.hang || reply.delay.count() > 0) {
      asio::steady_timer timer(ioc_);
      if (reply.hang) {
        // The latest possible time, so in practice only the cancel in Stop ends the wait.
        timer.expires_at(asio::steady_timer::time_point::max());
      } else {
        timer.expires_after(reply.delay);
      }
      // Entered before the wait and removed right after it, as the timer is local to this block.
      timers_.insert(&timer);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      timers_.erase(&timer);
      if (stopping_ || reply.hang) co_return;
    }

    http::response<http::string_body> res{static_cast<http::status>(reply.status), msg.version()};
    res.set(http::field::server, "tq-api-standin");
    bool has_type = false;
    for (const auto& [k, v] : reply.headers) {
      // insert adds where set would replace, so a reply can carry the same header several times.
      res.insert(k, v);
      has_type = has_type || EqualsIgnoreCase(k, "Content-Type");
    }
    std::string body = std::move(reply.body);
    if (!body.empty() && !has_type) res.set(http::field::content_type, "application/json");
    if (reply.gzip && !body.empty()) {
      // Compressed only if the client offers gzip; otherwise the plain body goes out without the
      // header.
      const std::optional<std::string> accept = req.Header("Accept-Encoding");
      if (accept && accept->find("gzip") != std::string::npos) {
        body = Gzip(body);
        res.set(http::field::content_encoding, "gzip");
      }
    }
    // HTTP allows no body with 1xx, 204 and 304, so a scripted one is left out.
    const bool no_body = reply.status == 204 || reply.status == 304 || reply.status < 200;
    if (req.method == "HEAD" || no_body) {
      if (!no_body) res.content_length(body.size());
    } else {
      res.body() = std::move(body);
      // Sets Content-Length from the body, so it must follow the assignment.
      res.prepare_payload();
    }
    res.keep_alive(keep_alive);
    if (req.method == "HEAD") {
      // The length of the body a GET would have had, and no body.
      http::response_serializer<http::string_body> sr{res};
      // Lets the header be written alone; a plain write would go on to the body.
      sr.split(true);
      co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    }
    // The next turn reads another request on the same connection only if the client asked to keep
    // it open.
    if (ec || !keep_alive || stopping_) co_return;
  }
}

// ---------------------------------------------------------------------------------------------
// Answers.

ApiStandin::Reply ApiStandin::Impl::Answer(Request& req) {
  Reply reply;
  {
    // Held from numbering to storing, so that seq numbers and the order in requests_ agree and a
    // queued reply goes to one request only.
    std::lock_guard<std::mutex> lock(mu_);
    req.seq = next_seq_++;
    bool done = false;

    // Content encoding of the body.
    const std::optional<std::string> encoding = req.Header("Content-Encoding");
    if (!encoding || encoding->empty() || EqualsIgnoreCase(*encoding, "identity")) {
      req.body = req.raw_body;
    } else if (EqualsIgnoreCase(*encoding, "gzip")) {
      // On failure req.body stays empty while raw_body keeps what came; the request is still
      // recorded, with status 400.
      kit::Result<std::string> plain = Gunzip(req.raw_body);
      if (plain.ok()) {
        req.body = std::move(*plain);
      } else {
        reply = ErrorReply(400, "bad gzip body: " + plain.error().text());
        done = true;
      }
    } else {
      reply = ErrorReply(415, "unsupported content encoding " + *encoding);
      done = true;
    }

    // Token.
    if (!done) {
      // The path decides which token applies: /api/ takes api_token, /v1/ the gateway token, other
      // paths none. A missing header equals no token and so leads to 401.
      const std::optional<std::string> auth = req.Header("Authorization");
      if (req.path.rfind("/api/", 0) == 0 && !options_.api_token.empty()) {
        done = auth != "Bearer " + options_.api_token;
      } else if (req.path.rfind("/v1/", 0) == 0 && options_.gateway_token) {
        // Here the option being set is what switches the check on, even for an empty token; in
        // that case a bare "Bearer" passes too.
        const std::string& t = *options_.gateway_token;
        done = !(auth == "Bearer " + t || (t.empty() && auth == "Bearer"));
      }
      if (done) reply = ErrorReply(401, "unauthorized");
    }

    // Queued replies, then standing ones.
    if (!done) {
      // The first entry that fits is used and removed; entries for other routes stay queued.
      // Queued A, B, A thus serves a request for B without disturbing the two for A.
      for (auto it = queued_.begin(); it != queued_.end(); ++it) {
        if (MethodMatches(it->method, req.method) && MatchRoute(it->pattern, req.path, &req.vars)) {
          req.route = it->pattern;
          reply = std::move(it->reply);
          queued_.erase(it);
          done = true;
          break;
        }
      }
    }
    if (!done) {
      // Backwards, so a later SetReply for the same route overrides an earlier one.
      for (auto it = standing_.rbegin(); it != standing_.rend(); ++it) {
        if (MethodMatches(it->method, req.method) && MatchRoute(it->pattern, req.path, &req.vars)) {
          req.route = it->pattern;
          // Copied, not moved, because the entry stays for the next request.
          reply = it->reply;
          done = true;
          break;
        }
      }
    }
    if (!done) reply = DefaultAnswer(req);

    // 0 marks a request that gets no response; for a delayed reply the status is noted before it
    // is sent.
    req.status = reply.close || reply.hang ? 0 : reply.status;
    // Refused requests are recorded as well, so tests can look at those with 400, 401 or 404.
    requests_.push_back(req);
  }
  arrived_.notify_all();
  // Outside mu_, so the log callback may itself call methods that lock it, such as Requests().
  Finish(req, reply);
  return reply;
}

// The console line and the request file.
void ApiStandin::Impl::Finish(const Request& req, const Reply& reply) {
  if (options_.log) {
    // A closed or held connection has no status to show, so the line names what happened instead.
    std::string what = reply.close ? "closed" : reply.hang ? "held" : std::to_string(reply.status);
    options_.log(req.method + " " + req.target + " -> " + what + " (" +
                 std::to_string(req.body.size()) + " bytes)");
  }
  if (options_.record_file.empty()) return;
  Json headers = Json::object();
  for (const auto& [k, v] : req.headers) {
    // Masks the token in the file only; the requests kept in memory hold the real value.
    const std::string shown = EqualsIgnoreCase(k, "Authorization") ? "****" : v;
    // Repeated headers are joined with ", ", since a JSON object has one place per name.
    headers[k] = headers.contains(k) ? headers[k].get<std::string>() + ", " + shown : shown;
  }
  Json body = req.Json();
  // A body that is not JSON is written as a JSON string.
  if (body.is_discarded()) body = req.body;
  Json line = {
      {"seq", req.seq},       {"time", Timestamp(req.time)}, {"connection", req.connection},
      {"method", req.method}, {"target", req.target},        {"path", req.path},
      {"route", req.route},   {"headers", headers},          {"body", body},
      {"status", req.status}};
  std::lock_guard<std::mutex> lock(file_mu_);
  // Opened for each request and closed again, so the line is in the file once this returns.
  if (FILE* f = std::fopen(options_.record_file.c_str(), "a")) {
    // The replace handler puts a substitute for bytes that are not UTF-8; by default dump would
    // throw on them.
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

// What the service answers when nothing is scripted. Runs under mu_.
ApiStandin::Reply ApiStandin::Impl::DefaultAnswer(Request& req) {
  using Handler = Reply (*)(Impl&, Request&);
  struct Route {
    const char* method;
    const char* pattern;
    Handler handler;
  };
  // Static, so the lambdas can use it without a capture; with one they would not convert to the
  // plain function pointer Handler.
  static const Reply kEmpty = Reply::Json(200, "");
  static const Route kRoutes[] = {
      // Agents.
      {"POST", "/api/v2/hosts/{host}/agents/{agent}/checkin",
       [](Impl&, Request&) { return kEmpty; }},
      {"POST", "/api/v2/hosts/{host}/agents/{agent}/features",
       [](Impl&, Request&) { return kEmpty; }},
      {"GET", "/api/v2/hosts/{host}/agents/{agent}/config",
       [](Impl& s, Request&) { return JsonReply(200, Json(s.agent_config_)); }},
      {"PUT", "/api/v2/hosts/{host}/agents/{agent}/config",
       [](Impl& s, Request& r) {
         const Json j = r.Json();
         if (auto bad = CheckStringMap(j)) return ErrorReply(400, *bad);
         // Replaces the whole config rather than merging, and so has the same effect as
         // SetAgentConfig.
         s.agent_config_ = j.get<std::map<std::string, std::string>>();
         return JsonReply(200, j);
       }},
      {"GET", "/api/v2/hosts/{host}/agents/{agent}/config/current",
       [](Impl&, Request&) { return Reply::Json(200, "{}"); }},
      {"PUT", "/api/v2/hosts/{host}/agents/{agent}/config/current",
       [](Impl&, Request&) { return Reply::Json(200, "{}"); }},
      {"POST", "/api/v2/hosts/{host}/agents/{agent}/profiles/{name}",
       [](Impl&, Request&) { return kEmpty; }},
      {"GET", "/api/v2/hosts/{host}/agents",
       [](Impl&, Request&) { return Reply::Json(200, R"({"data":[]})"); }},
      {"PUT", "/api/v2/hosts/{host}/agents",
       [](Impl&, Request&) { return Reply::Json(200, "{}"); }},
      {"GET", "/api/v2/hosts/{host}/agents/{agent}/commands",
       [](Impl&, Request&) { return Reply::Json(200, R"({"data":[]})"); }},
      {"PUT", "/api/v2/hosts/{host}/agents/{agent}/commands/{id}",
       [](Impl&, Request&) { return kEmpty; }},
      {"POST", "/api/v2/hosts/{host}/agents/{agent}/log", [](Impl&, Request&) { return kEmpty; }},
      {"GET", "/api/v2/hosts/{host}/agents/{agent}/storage/{key}",
       [](Impl& s, Request& r) {
         // A path variable never contains '/', so two different host, agent and key triples cannot
         // give the same text. The variables are used as sent, without percent decoding.
         auto it = s.storage_.find(r.vars["host"] + "/" + r.vars["agent"] + "/" + r.vars["key"]);
         if (it == s.storage_.end()) return ErrorReply(404, "no such key");
         Reply reply = Reply::Json(200, it->second);
         // With its own type set, Serve does not add application/json.
         reply.headers.emplace_back("Content-Type", "application/octet-stream");
         return reply;
       }},
      {"PUT", "/api/v2/hosts/{host}/agents/{agent}/storage/{key}",
       [](Impl& s, Request& r) {
         // Stores the decoded body: a gzip upload reads back as plain bytes.
         s.storage_[r.vars["host"] + "/" + r.vars["agent"] + "/" + r.vars["key"]] = r.body;
         return kEmpty;
       }},
      {"DELETE", "/api/v2/hosts/{host}/agents/{agent}/storage/{key}",
       [](Impl& s, Request& r) {
         // Deleting a key that is not there also answers 200.
         s.storage_.erase(r.vars["host"] + "/" + r.vars["agent"] + "/" + r.vars["key"]);
         return kEmpty;
       }},
      // Asserts and events.
      {"POST", "/api/v2/asserts/asserts", [](Impl&, Request&) { return kEmpty; }},
      {"POST", "/api/v2/events", [](Impl&, Request&) { return kEmpty; }},
      // Hosts.
      {"GET", "/api/v2/hosts",
       [](Impl& s, Request& r) {
         Json data = Json::array();
         for (const Json& h : s.hosts_) {
           bool match = true;
           // Each query parameter must equal the member of that name, compared as text, so id=7
           // finds the number 7. Without parameters the list comes back whole.
           for (const auto& [k, v] : r.params) {
             match = match && h.contains(k) && ParamText(h[k]) == v;
           }
           if (match) data.push_back(h);
         }
         return JsonReply(200, Json{{"data", data}});
       }},
      {"POST", "/api/v2/hosts",
       [](Impl& s, Request& r) {
         Json h = r.Json();
         if (!h.is_object()) return ErrorReply(400, "body is not a JSON object");
         // Gives one more than the highest id: with 3 and 9 stored the new host gets 10, with none
         // it gets 1. Ids that are not unsigned numbers are passed over.
         if (!h.contains("id") || h["id"] == 0) {
           uint64_t next = 1;
           for (const Json& e : s.hosts_) {
             if (e.contains("id") && e["id"].is_number_unsigned()) {
               next = std::max(next, e["id"].get<uint64_t>() + 1);
             }
           }
           h["id"] = next;
         }
         s.hosts_.push_back(h);
         return JsonReply(200, h);
       }},
      {"PUT", "/api/v2/hosts",
       [](Impl&, Request& r) {
         const Json j = r.Json();
         // Echoes the list under "data" and stores nothing; a body without such a list is treated
         // as an empty one.
         Json data = j.is_object() && j.contains("data") && j["data"].is_array() ? j["data"]
                                                                                 : Json::array();
         Json results = Json::array();
         // One result per record, since the reply pairs them by position.
         for (size_t i = 0; i < data.size(); ++i) results.push_back({{"statusCode", 200}});
         return JsonReply(200, Json{{"data", data}, {"results", results}});
       }},
      {"PUT", "/api/v2/hosts/{host}", [](Impl&, Request&) { return kEmpty; }},
      {"DELETE", "/api/v2/hosts/{host}", [](Impl&, Request&) { return kEmpty; }},
      {"GET", "/api/v2/hosts/{host}/config",
       [](Impl& s, Request& r) {
         auto it = s.host_config_.find(r.vars["host"]);
         return JsonReply(200, it == s.host_config_.end() ? Json::object() : it->second);
       }},
      {"PUT", "/api/v2/hosts/{host}/config",
       [](Impl& s, Request& r) {
         const Json j = r.Json();
         if (auto bad = CheckStringMap(j)) return ErrorReply(400, *bad);
         s.host_config_[r.vars["host"]] = j;
         return kEmpty;
       }},
      {"GET", "/api/v2/hosts/{host}/credentials",
       [](Impl& s, Request& r) {
         const auto key =
             std::make_pair(std::strtoull(r.vars["host"].c_str(), nullptr, 10), r.params["type"]);
         auto it = s.credentials_.find(key);
         return JsonReply(200, it == s.credentials_.end() ? Json::object() : Json(it->second));
       }},
      {"PUT", "/api/v2/hosts/{host}/credentials",
       [](Impl& s, Request& r) {
         const Json j = r.Json();
         if (auto bad = CheckStringMap(j)) return ErrorReply(400, *bad);
         s.credentials_[{std::strtoull(r.vars["host"].c_str(), nullptr, 10), r.params["type"]}] =
             j.get<std::map<std::string, std::string>>();
         return kEmpty;
       }},
      {"PUT", "/api/v2/hosts/{host}/variables", [](Impl&, Request&) { return kEmpty; }},
      {"PUT", "/api/v2/hosts/{host}/cluster",
       [](Impl& s, Request& r) {
         const Json j = r.Json();
         if (!j.is_object() || !j.contains("name") || !j["name"].is_string()) {
           return ErrorReply(400, "body needs a \"name\" text");
         }
         const std::string name = j["name"].get<std::string>();
         auto it = s.clusters_.find(name);
         if (it == s.clusters_.end()) {
           // Ids follow the order of first use: 1, 2, 3. Entries are not removed, so the size
           // cannot repeat and a name keeps its id.
           it = s.clusters_.emplace(name, static_cast<int64_t>(s.clusters_.size()) + 1).first;
         }
         return JsonReply(200, Json{{"cluster", it->second}});
       }},
      {"PUT", "/api/v2/hosts/{host}/tags", [](Impl&, Request&) { return kEmpty; }},
      // Metrics and ping.
      {"POST", "/api/v2/metrics/series", [](Impl&, Request&) { return kEmpty; }},
      {"HEAD", "/api/v2/ping", [](Impl&, Request&) { return kEmpty; }},
      // Queries.
      {"POST", "/api/v2/queries", [](Impl&, Request&) { return kEmpty; }},
      {"PUT", "/api/v2/queries", [](Impl&, Request&) { return kEmpty; }},
      {"POST", "/api/v2/queries/samples", [](Impl&, Request&) { return kEmpty; }},
      {"GET", "/api/v2/queries/samples", [](Impl&, Request&) { return Reply::Json(200, "[]"); }},
      {"GET", "/api/v2/queries/waits/exclusions",
       [](Impl&, Request&) {
         Reply reply = Reply::Json(200, R"({"data":[]})");
         reply.headers.emplace_back("X-TQ-Wait-Exclusion-Refresh", "max-age=86400");
         return reply;
       }},
      {"PUT", "/api/v2/queries/deadlocks", [](Impl&, Request&) { return kEmpty; }},
      {"GET", "/api/v2/installtokens",
       [](Impl&, Request&) { return Reply::Json(200, R"({"id":1,"hash":"standin","env":1})"); }},
      // Security gateway: one id per sample, the SHA-256 of its text.
      {"POST", "/v1/queries/samples",
       [](Impl&, Request& r) {
         const Json j = r.Json();
         if (!j.is_array()) return ErrorReply(400, "body is not a JSON list");
         Json hashes = Json::array();
         for (const Json& sample : j) {
           // An item without "text" is hashed as empty text and one whose text is not a string by
           // its JSON form, so there is always one hash per item.
           const Json text = sample.is_object() ? sample.value("text", Json("")) : Json("");
           hashes.push_back(Sha256Hex(text.is_string() ? text.get<std::string>() : text.dump()));
         }
         return JsonReply(
             201,
             Json{{"hashes", hashes}, {"known", 0}, {"queued", hashes.size()}, {"overload", 0}});
       }},
  };
  // The first fitting row wins. req.route gets the pattern, so records can be grouped by route
  // whatever the ids in the path.
  for (const Route& route : kRoutes) {
    if (req.method == route.method && MatchRoute(route.pattern, req.path, &req.vars)) {
      req.route = route.pattern;
      return route.handler(*this, req);
    }
  }
  // req.route stays empty here, which marks the request as unknown in the record.
  return ErrorReply(404, "no such endpoint: " + req.method + " " + req.path);
}

// ---------------------------------------------------------------------------------------------
// ApiStandin.

ApiStandin::ApiStandin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Needs the complete Impl, whose destructor stops the server and joins its thread.
ApiStandin::~ApiStandin() = default;

kit::Result<std::unique_ptr<ApiStandin>> ApiStandin::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  // On failure impl is destroyed on return; nothing was started, so there is no thread to wait
  // for.
  if (kit::Status s = impl->Start(); !s.ok()) return s.error();
  return std::unique_ptr<ApiStandin>(new ApiStandin(std::move(impl)));
}

uint16_t ApiStandin::port() const { return impl_->port(); }

// Uses the address in numbers, which the built-in certificate lists among its names.
std::string ApiStandin::base_url() const {
  return std::string(impl_->options().tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port());
}

std::string ApiStandin::api_uri() const { return base_url() + "/api"; }

const std::string& ApiStandin::certificate_pem() const { return impl_->certificate_pem(); }

int ApiStandin::connections() const { return impl_->connections(); }

void ApiStandin::SetReply(std::string method, std::string pattern, Reply reply) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->standing_.push_back({std::move(method), std::move(pattern), std::move(reply)});
}

// Adds times separate entries, each used up by one request; 0 or less adds none. Once they are
// gone the standing replies and defaults apply again.
void ApiStandin::QueueReply(std::string method, std::string pattern, Reply reply, int times) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  for (int i = 0; i < times; ++i) impl_->queued_.push_back({method, pattern, reply});
}

// Leaves the stored data and the recorded requests; later requests get the default answers.
void ApiStandin::ClearReplies() {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->standing_.clear();
  impl_->queued_.clear();
}

void ApiStandin::SetAgentConfig(std::map<std::string, std::string> config) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->agent_config_ = std::move(config);
}

void ApiStandin::SetCredentials(uint64_t host, std::string type,
                                std::map<std::string, std::string> creds) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->credentials_[{host, std::move(type)}] = std::move(creds);
}

// Returns a copy, since the server's thread may change the map as soon as the lock is released. A
// PUT from a client shows up here too.
std::optional<std::map<std::string, std::string>> ApiStandin::Credentials(
    uint64_t host, const std::string& type) const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  auto it = impl_->credentials_.find({host, type});
  if (it == impl_->credentials_.end()) return std::nullopt;
  return it->second;
}

void ApiStandin::AddHost(nlohmann::json host) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  auto& hosts = impl_->hosts_;
  // A record with the same id is replaced in its place; one without an id is always appended.
  for (Json& h : hosts) {
    if (host.contains("id") && h.contains("id") && h["id"] == host["id"]) {
      h = std::move(host);
      return;
    }
  }
  hosts.push_back(std::move(host));
}

std::optional<int64_t> ApiStandin::ClusterId(const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  auto it = impl_->clusters_.find(name);
  if (it == impl_->clusters_.end()) return std::nullopt;
  return it->second;
}

// Applies each part as it is read: when a later part is bad, the earlier ones stay in force. Agent
// config comes first, then credentials, hosts and replies.
kit::Status ApiStandin::LoadScript(const nlohmann::json& script) {
  if (!script.is_object()) return kit::Error("script: not a JSON object");
  try {
    if (script.contains("agent_config")) {
      if (auto bad = CheckStringMap(script["agent_config"])) {
        return kit::Error("script: agent_config: " + *bad);
      }
      SetAgentConfig(script["agent_config"].get<std::map<std::string, std::string>>());
    }
    for (const Json& c : script.value("credentials", Json::array())) {
      // at() throws for a missing member, which the handler at the end reports; optional sections
      // use value() with an empty list instead.
      if (auto bad = CheckStringMap(c.at("values"))) {
        return kit::Error("script: credentials: " + *bad);
      }
      SetCredentials(c.at("host").get<uint64_t>(), c.at("type").get<std::string>(),
                     c.at("values").get<std::map<std::string, std::string>>());
    }
    for (const Json& h : script.value("hosts", Json::array())) {
      if (!h.is_object()) return kit::Error("script: a host record is not a JSON object");
      AddHost(h);
    }
    for (const Json& r : script.value("replies", Json::array())) {
      kit::Result<Reply> reply = ReplyFromScript(r);
      if (!reply.ok()) return reply.error();
      const std::string method = r.at("method").get<std::string>();
      const std::string path = r.at("path").get<std::string>();
      // With "times" the reply is queued for that many requests, without it it stands until
      // cleared.
      if (r.contains("times")) {
        QueueReply(method, path, *reply, r["times"].get<int>());
      } else {
        SetReply(method, path, *reply);
      }
    }
  } catch (const Json::exception& e) {
    return kit::Error(std::string("script: ") + e.what());
  }
  return kit::Ok();
}

std::vector<ApiStandin::Request> ApiStandin::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  // A copy, so the caller can go through it without the lock.
  return {impl_->requests_.begin(), impl_->requests_.end()};
}

std::vector<ApiStandin::Request> ApiStandin::RequestsTo(std::string_view method,
                                                        std::string_view pattern) const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  std::vector<Request> out;
  for (const Request& r : impl_->requests_) {
    // The pattern is held against the path without the query; "*" takes any method.
    if (Impl::MethodMatches(method, r.method) && MatchRoute(pattern, r.path)) out.push_back(r);
  }
  return out;
}

std::vector<ApiStandin::Request> ApiStandin::WaitForRequests(
    std::string_view method, std::string_view pattern, size_t count,
    std::chrono::milliseconds timeout) const {
  // Fixed once, so that wake-ups for other requests do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(impl_->mu_);
  // Must run with the lock held; wait_until takes it again before it returns.
  auto matching = [&] {
    std::vector<Request> out;
    for (const Request& r : impl_->requests_) {
      if (Impl::MethodMatches(method, r.method) && MatchRoute(pattern, r.path)) out.push_back(r);
    }
    return out;
  };
  std::vector<Request> out = matching();
  while (out.size() < count &&
         impl_->arrived_.wait_until(lock, deadline) != std::cv_status::timeout) {
    out = matching();
  }
  // After a timeout it looks once more, as a request may have come in at the last moment. The
  // caller may get fewer than count and has to check the size.
  return out.size() >= count ? out : matching();
}

// The numbering in seq goes on from where it was; only the records go.
void ApiStandin::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->requests_.clear();
}

}  // namespace tq::support
