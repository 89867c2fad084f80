#include "transport/api/request.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <utility>

#include "foundation/log/log.h"
#include "kit/blocking.h"
#include "kit/gotext.h"
#include "kit/redact.h"
#include "transport/api/gzip.h"
#include "transport/xnet/url.h"

namespace tq::api {

namespace {

// Replies decoded into a target are read whole first; a reply larger than this is refused.
constexpr size_t kMaxReplyBytes = 64u << 20;
constexpr size_t kReadChunk = 32 * 1024;
// How much of an unread reply the warning shows.
constexpr size_t kWarnBytes = 50;
// How much of a reply nobody reads is read (after any decompression) to keep its connection;
// the connection of a longer one is closed instead.
constexpr uint64_t kMaxDrainBytes = 4u << 20;

class PackageLoggerImpl : public Logger {
 public:
  void Warnf(std::string_view message) override { log::Warnf("{}", message); }
};

// Go's url.Error operation: "Get", "Post", ...
std::string MethodOp(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

// A method is an HTTP token.
bool ValidMethod(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

// A header value as it goes on the wire: line breaks as blanks, blanks at both ends removed.
std::string WireValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  const size_t b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const size_t e = out.find_last_not_of(" \t");
  return out.substr(b, e - b + 1);
}

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Reads the rest of a body, up to kMaxDrainBytes, counting its bytes and keeping the first
// `keep` of them. A body left unfinished closes its connection when the response is closed.
struct Drained {
  uint64_t length = 0;
  std::string head;
  bool failed = false;
};
Drained Drain(xnet::Response& res, size_t keep) {
  Drained d;
  char buf[kReadChunk];
  while (d.length < kMaxDrainBytes) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(sizeof(buf), kMaxDrainBytes - d.length));
    kit::Result<size_t> n = res.Read(buf, want);
    if (!n.ok()) {
      d.failed = true;
      return d;
    }
    if (*n == 0) return d;
    if (d.head.size() < keep) d.head.append(buf, std::min(*n, keep - d.head.size()));
    d.length += *n;
  }
  return d;
}

ApiResponse Snapshot(const xnet::Response& res) {
  ApiResponse r;
  r.status = res.status;
  r.status_code = res.status_code;
  r.proto = res.proto;
  r.header = res.header;
  r.content_length = res.content_length;
  r.uncompressed = res.uncompressed;
  return r;
}

// Reads the reply body into the target. The first failure is returned.
kit::Status ReadInto(xnet::Response& res, const Target& target) {
  if (target.kind() == Target::Kind::kWriter) {
    streamWriter* w = target.writer();
    char buf[kReadChunk];
    for (;;) {
      kit::Result<size_t> n = res.Read(buf, sizeof(buf));
      if (!n.ok()) return n.error();
      if (*n == 0) return kit::Ok();
      if (w->Writer) {
        if (kit::Status st = w->Writer(std::string_view(buf, *n)); !st.ok()) return st;
      }
    }
  }
  kit::Result<std::string> body = res.ReadAll(kMaxReplyBytes);
  if (!body.ok()) return body.error();
  const bool blank = std::all_of(body->begin(), body->end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  });
  // A body that ends before any value is no error unless the reply declared a length.
  if (blank && res.content_length <= 0) return kit::Ok();
  return target.Decode(*body);
}

}  // namespace

std::shared_ptr<Logger> PackageLogger() { return std::make_shared<PackageLoggerImpl>(); }

std::map<std::string, std::string> DefaultHeaders(std::string_view token,
                                                  std::string_view user_agent) {
  return {{"Accept", "application/json"},
          {"Cache-Control", "no-cache, no-store"},
          {"Pragma", "no-cache"},
          {"Authorization", fmt::format("Bearer {}", token)},
          {"User-Agent", std::string(user_agent)}};
}

std::map<std::string, std::string> ApiResponse::Meta() const {
  static constexpr std::string_view kMeta = "X-Tq-Meta-";
  std::map<std::string, std::string> meta;
  for (const auto& [name, value] : header.Fields()) {
    const size_t at = name.find(kMeta);
    if (at == std::string::npos) continue;
    std::string key = name;
    key.erase(at, kMeta.size());
    meta.emplace(std::move(key), value);  // the first value of a name wins
  }
  return meta;
}

kit::Result<size_t> MemorySource::Read(char* buf, size_t n) {
  const size_t k = std::min(n, bytes_.size() - pos_);
  std::memcpy(buf, bytes_.data() + pos_, k);
  pos_ += k;
  return k;
}

kit::Result<size_t> readOnceCloser::Read(char* buf, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return kit::Error("http: read on closed body");
  return ReadCloser->Read(buf, n);
}

void readOnceCloser::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;
  ReadCloser->Close();
}

bool readOnceCloser::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

kit::Result<std::string> gzipStream(stream& s, int level) {
  GzipWriter w(level);
  if (!w.ok()) return w.status().error();
  if (auto* mem = dynamic_cast<MemorySource*>(s.Reader.get())) {
    const std::string_view bytes = mem->Unread();
    w.Reserve(bytes.size());
    kit::Status st = w.Write(bytes);
    mem->Skip(bytes.size());
    if (!st.ok()) return st.error();
    return w.Close();
  }
  std::string buf(kReadChunk, '\0');
  for (;;) {
    kit::Result<size_t> n = s.Reader->Read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    if (kit::Status st = w.Write(std::string_view(buf.data(), *n)); !st.ok()) return st.error();
  }
  return w.Close();
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string EncodeQuery(const Params& params) {
  if (params.empty()) return {};
  std::string out = "?";
  bool first = true;
  for (const auto& [name, value] : params) {  // std::map: in name order
    if (!first) out += '&';
    first = false;
    out += QueryEscape(name);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

std::string StatsKey(std::string_view path) {
  if (path.empty() || path[0] != '/') return "_";
  std::string_view rest = path.substr(1);
  const size_t slash = rest.find('/');
  if (slash != std::string_view::npos) rest = rest.substr(0, slash);
  return rest.empty() ? "_" : std::string(rest);
}

Outcome MakeRequest(const RequestEnv& env, std::string_view method, std::string_view path,
                    const Params* params, Body body, Target target) {
  Outcome out;

  // 1. Dry run.
  if (env.read_only && method != "GET" && method != "HEAD") {
    ApiResponse fake;
    fake.status = "200 OK";
    fake.status_code = 200;
    fake.content_length = 0;
    out.response = std::move(fake);
    return out;
  }

  // 2. Body. A stream is closed on every way out from here on.
  std::optional<std::string> memory_body;
  std::shared_ptr<readOnceCloser> streamed;
  std::string content_type = "application/json";
  std::string content_encoding;
  uint64_t sent = 0;
  std::shared_ptr<ByteSource> to_close;
  struct Closer {
    std::shared_ptr<ByteSource>& source;
    std::shared_ptr<readOnceCloser>& once;
    ~Closer() {
      if (once) {
        once->Close();
      } else if (source) {
        source->Close();
      }
    }
  } closer{to_close, streamed};

  if (body.kind() == Body::Kind::kJson) {
    kit::Result<std::string> json = body.Encode();
    if (!json.ok()) {
      out.error = json.error();
      return out;
    }
    if (env.gzip_enabled) {
      body = Body(
          stream{std::make_shared<MemorySource>(std::move(*json)), "application/json", "", true});
    } else {
      json->push_back('\n');
      sent = json->size();
      memory_body = std::move(*json);
    }
  }
  if (body.kind() == Body::Kind::kStream) {
    stream& s = body.as_stream();
    to_close = s.Reader;
    content_type = s.contentType;
    content_encoding = s.contentEncoding;
    if (env.gzip_enabled && s.gzipIt) {
      kit::Result<std::string> gz = gzipStream(s, env.compression_level);
      if (!gz.ok()) {
        out.error = gz.error();
        return out;
      }
      content_encoding = "gzip";
      sent = gz->size();
      memory_body = std::move(*gz);
    } else {
      streamed = std::make_shared<readOnceCloser>(s.Reader);
    }
  }

  // 3. URL. A base written with a trailing '/' ("https://h/api/") gives the same URL as one
  // without; the "//" after the scheme stays.
  std::string_view base = env.base_url;
  const size_t authority = base.find("://");
  const size_t keep = authority == std::string_view::npos ? 0 : authority + 3;
  while (base.size() > keep && base.back() == '/') base.remove_suffix(1);
  std::string url = fmt::format("{}/{}{}", base, env.flavor.version, path);
  if (params != nullptr) {
    url += params->empty() && env.flavor.empty_params_give_mark ? "?" : EncodeQuery(*params);
  }

  // 4. Request.
  if (!ValidMethod(method)) {
    out.error = kit::Error(fmt::format("net/http: invalid method {}", kit::Quote(method)));
    return out;
  }
  if (kit::Result<xnet::Url> parsed = xnet::ParseUrl(url); !parsed.ok()) {
    out.error = parsed.error();
    return out;
  }
  xnet::Request req;
  req.method = std::string(method);
  req.url = url;
  if (memory_body) {
    req.body = std::move(memory_body);
  } else if (streamed) {
    req.body_reader = streamed;
  }

  // 5. Headers.
  for (const auto& [name, value] : env.headers) req.header.Set(name, WireValue(value));
  req.header.Set("Content-Type", WireValue(content_type));
  if (!content_encoding.empty()) req.header.Set("Content-Encoding", WireValue(content_encoding));
  if (target.kind() == Target::Kind::kWriter) {
    if (!target.writer()->contentType.empty()) {
      req.header.Set("Accept", WireValue(target.writer()->contentType));
    }
    if (!target.writer()->contentEncoding.empty()) {
      req.header.Set("Accept-Encoding", WireValue(target.writer()->contentEncoding));
    }
  }
  const int64_t declared = req.body ? static_cast<int64_t>(req.body->size()) : -1;

  // 6. Send, within the client's time limit. From here on the request waits for the service
  // (the reply, its body, the drain of a reply nobody reads): a task on an executor gives up
  // its processor meanwhile.
  kit::BlockingRegion region;
  kit::Result<xnet::ResponsePtr> sent_result = env.http.Do(std::move(req));

  // 7. Outcome.
  xnet::ResponsePtr res;
  if (sent_result.ok()) {
    res = std::move(*sent_result);
    if (!res) out.error = kit::Error("HTTP nil response");
  } else {
    out.error = sent_result.error();
  }
  bool body_closed = false;
  if (res) {
    if (sent == 0 && declared > 0) sent = static_cast<uint64_t>(declared);
    // Redirects are refused. A 307 or 308 would resend the body, which a streamed body cannot
    // do; such a reply is returned as it is.
    const std::string location = res->header.Get("Location");
    if (IsRedirect(res->status_code) && !location.empty() &&
        !(streamed && (res->status_code == 307 || res->status_code == 308))) {
      out.error =
          kit::Error(fmt::format("{} {}: {}", MethodOp(method),
                                 kit::Quote(kit::MaskValue(location)), env.flavor.redirect_error));
      res->Close();
      body_closed = true;
    }
  }

  // 8. Status.
  if (res && !out.error && res->status_code > 299) {
    out.error =
        env.flavor.status_error_counts_bytes
            ? kit::Error(fmt::format("HTTP Status Code: {} [sending {} bytes]", res->status, sent))
            : kit::Error("HTTP Status Code: " + res->status);
  }

  // 9. Reply into the target.
  bool consumed = false;
  if (res && !body_closed && target.kind() != Target::Kind::kNone && res->content_length != 0 &&
      method != "HEAD") {
    consumed = true;
    kit::Status st = ReadInto(*res, target);
    if (!st.ok() && !out.error) out.error = st.error();
  }

  // 10. Statistics.
  if (env.stats != nullptr) {
    std::lock_guard<std::mutex> lock(env.stats->statsMux);
    ++env.stats->requestCount;
    if (sent > 0) env.stats->bytesSent[StatsKey(path)] += sent;
  }

  // 11. A reply nobody read.
  if (res) {
    if (!body_closed) {
      if (out.error || consumed || env.log == nullptr) {
        Drain(*res, 0);
      } else {
        Drained d = Drain(*res, kWarnBytes);
        if (!d.failed && d.length > 0) {
          for (char& c : d.head) {
            if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) {
              c = '.';
            }
          }
          env.log->Warnf(fmt::format("{} {} unexpected payload[{}] {}", method, path, d.length,
                                     kit::Quote(d.head)));
        }
      }
    }
    res->Close();
    out.response = Snapshot(*res);
  }
  return out;
}

}  // namespace tq::api
