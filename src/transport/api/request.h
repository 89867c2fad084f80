// The request conventions shared by the service API client (client.h) and the security-gateway
// client (transport/gateway/client.h): JSON bodies compressed with gzip, a bearer token among the
// default headers, dry-run answers, status codes above 299 as errors with the reply still
// returned, redirects refused, the warning about replies nobody read, and traffic statistics.
//
// One request (MakeRequest), in order:
//   1. dry run: with read-only set, every method but "GET" and "HEAD" is answered here with
//      "200 OK" and no body; nothing is sent, the target is left alone, nothing is counted;
//   2. the body: none; a `stream` (compressed into memory when the client compresses and the
//      stream allows it, else sent as it reads, without a declared length); or a value encoded
//      as JSON (compressed, or followed by a newline when compression is off);
//   3. the URL: base URL (less any trailing '/'), "/", version, path, then the parameters
//      form-encoded in name order;
//   4. the headers: the client's defaults, "Content-Type" (also without a body),
//      "Content-Encoding" when there is one, and a `streamWriter` target's "Accept" and
//      "Accept-Encoding";
//   5. the exchange, bounded by the client's time limit (60 s): when it passes, the request is
//      cancelled through the transport's cancel hook, which logs two WARN lines; the limit covers
//      the reading of the reply too. A redirect is refused: the reply comes back with the
//      error `<Method> "<location>": <redirect text>`;
//   6. a status above 299 is the error "HTTP Status Code: <status>" (the API client adds
//      " [sending N bytes]");
//   7. the reply is read into the target (JSON decoded, or raw bytes into a `streamWriter`),
//      also after an error status (whose error is the one returned), unless the method is
//      "HEAD" or the reply declares a length of 0; an empty body of undeclared length is no
//      error;
//   8. statistics (API client only): one request, and the bytes of a body whose length was
//      known, under the path's first segment;
//   9. a reply that nobody read, on an otherwise successful call, is logged through the
//      client's Logger: "<METHOD> <path> unexpected payload[<length>] <first 50 bytes quoted,
//      unprintable bytes as '.'>". Every reply body is read to its end and closed, so the
//      connection can be reused, unless it is longer than a few MiB (after decompression):
//      then reading stops there (the length in the warning is what was read) and the
//      connection is closed.
//
// Steps 5 to 9 are one blocking call: on an executor the calling task gives up its processor
// while it waits for the service, so a hung service holds up no other task.
//
// Thread-safety: MakeRequest may run on any number of tasks at once; only the statistics
// change, under their own lock. A call's body and target belong to that call. The caller must
// not hold a lock another task needs (see kit/blocking.h).
#ifndef TQ_TRANSPORT_API_REQUEST_H_
#define TQ_TRANSPORT_API_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kit/error.h"
#include "transport/api/json.h"
#include "transport/xnet/http.h"

namespace tq::api {

// Receives the warning about replies that nobody read.
class Logger {
 public:
  virtual ~Logger() = default;
  // One warning, already formatted.
  virtual void Warnf(std::string_view message) = 0;
};

// A Logger that writes through the logging package at WARN.
std::shared_ptr<Logger> PackageLogger();

// The reply of a call. Its body has been read (into the call's target, or discarded) and
// closed by the time the call returns; the status line and the headers stay.
struct ApiResponse {
  std::string status;  // "200 OK"
  int status_code = 0;
  std::string proto;  // "HTTP/1.1"; empty for the dry-run answer
  xnet::Header header;
  // The declared body length; -1 when not declared (or when the reply came compressed and the
  // transport undid the compression).
  int64_t content_length = -1;
  bool uncompressed = false;

  // For every header whose canonical name contains "X-Tq-Meta-": the name without the first
  // occurrence of it, mapped to the header's first value.
  std::map<std::string, std::string> Meta() const;
};

// What a call gives back: the reply, when one came, and the error, when the call failed. Both
// may be present (a status above 299, a reply that could not be decoded, a refused redirect).
// Every 2xx status counts as success, where the service may answer 200, 201 or 204.
inline bool IsSuccessStatus(int code) { return code >= 200 && code <= 299; }

struct Outcome {
  std::optional<ApiResponse> response;
  std::optional<kit::Error> error;

  bool ok() const { return !error.has_value(); }
  // The reply's status code; 0 when no reply came.
  int StatusCode() const { return response ? response->status_code : 0; }
  // The error's text, or "<nil>".
  std::string ErrorText() const { return error ? error->text() : "<nil>"; }
};

// A call that also fills in a result; the result is whatever the reply left in it, also when
// the call failed.
template <class T>
struct OutcomeOf : Outcome {
  T value{};
};

// A byte source for a request body.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `n` bytes into `buf`; 0 at the end.
  virtual kit::Result<size_t> Read(char* buf, size_t n) = 0;
  // Called once the request is done with the source; does nothing unless overridden.
  virtual void Close() {}
};

// A source over bytes held in memory.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  kit::Result<size_t> Read(char* buf, size_t n) override;
  // The bytes not read yet.
  std::string_view Unread() const { return std::string_view(bytes_).substr(pos_); }
  void Skip(size_t n) { pos_ += n; }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// A body given as bytes rather than as a value to encode. It is closed (its source's Close)
// on every way out of the call that takes it.
struct stream {
  std::shared_ptr<ByteSource> Reader;
  std::string contentType;
  std::string contentEncoding;  // may be empty
  bool gzipIt = false;          // the client may compress it
};

// A result target that takes the raw reply body instead of decoding JSON. Its content type and
// encoding are what the request accepts ("Accept", "Accept-Encoding"; empty: not set).
struct streamWriter {
  std::function<kit::Status(std::string_view)> Writer;
  std::string contentType;
  std::string contentEncoding;
};

// The body of an uncompressed `stream`, sent as it reads. Close() closes the wrapped source on
// its first call only.
class readOnceCloser : public xnet::BodyReader {
 public:
  explicit readOnceCloser(std::shared_ptr<ByteSource> source) : ReadCloser(std::move(source)) {}
  kit::Result<size_t> Read(char* buf, size_t n) override;
  void Close();
  bool closed() const;

 private:
  std::shared_ptr<ByteSource> ReadCloser;
  mutable std::mutex mu_;
  bool closed_ = false;
};

// What a request carries: nothing, a `stream`, or a value encoded as JSON when the request is
// made (after the dry-run check).
class Body {
 public:
  Body() = default;
  Body(stream s) : kind_(Kind::kStream), stream_(std::move(s)) {}  // NOLINT: implicit

  // `value` (a record, a list or a map of json.h) as JSON. The value must outlive the call.
  template <class T>
  static Body Json(const T& value) {
    return Encoded([&value] { return EncodeJson(value); });
  }
  // A JSON text made by `encode`.
  static Body Encoded(std::function<kit::Result<std::string>()> encode) {
    Body b;
    b.kind_ = Kind::kJson;
    b.encode_ = std::move(encode);
    return b;
  }

  enum class Kind { kNone, kStream, kJson };
  Kind kind() const { return kind_; }
  stream& as_stream() { return stream_; }
  kit::Result<std::string> Encode() const { return encode_(); }

 private:
  Kind kind_ = Kind::kNone;
  stream stream_;
  std::function<kit::Result<std::string>()> encode_;
};

// Where the reply goes: nowhere, a `streamWriter`, or a value decoded from JSON.
class Target {
 public:
  Target() = default;
  explicit Target(streamWriter* writer) : kind_(Kind::kWriter), writer_(writer) {}

  // Decodes into `value` (keys it lacks are skipped). The value must outlive the call.
  template <class T>
  static Target Json(T& value) {
    Target t;
    t.kind_ = Kind::kJson;
    t.decode_ = [&value](std::string_view text) { return DecodeJson(text, value); };
    return t;
  }

  enum class Kind { kNone, kWriter, kJson };
  Kind kind() const { return kind_; }
  streamWriter* writer() const { return writer_; }
  kit::Status Decode(std::string_view text) const { return decode_(text); }

 private:
  Kind kind_ = Kind::kNone;
  streamWriter* writer_ = nullptr;
  std::function<kit::Status(std::string_view)> decode_;
};

using Params = std::map<std::string, std::string>;

// Where the two clients differ.
struct Flavor {
  std::string_view version;         // the path element after the base URL: "v2", "v1"
  std::string_view redirect_error;  // "api-client does not follow HTTP redirects"
  bool status_error_counts_bytes;   // "HTTP Status Code: %s [sending %d bytes]"
  bool empty_params_give_mark;      // a present but empty parameter map gives a lone "?"
};

// The default headers of a client: JSON accepted, no caching, the bearer token, the user agent.
std::map<std::string, std::string> DefaultHeaders(std::string_view token,
                                                  std::string_view user_agent);

// A process-wide text setting (a base URL), written at start-up and read when a client is made.
class TextSetting {
 public:
  explicit TextSetting(std::string_view initial) : value_(initial) {}
  void Set(std::string value) {
    std::lock_guard<std::mutex> lock(mu_);
    value_ = std::move(value);
  }
  std::string Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::string value_;
};

// The traffic counts of one client.
struct RequestStats {
  std::mutex statsMux;
  std::map<std::string, uint64_t> bytesSent;  // request body bytes by first path segment
  uint64_t requestCount = 0;                  // requests handed to the HTTP client
};

// What one request reads of its client.
struct RequestEnv {
  const Flavor& flavor;
  const std::string& base_url;
  const std::map<std::string, std::string>& headers;
  bool gzip_enabled;
  int compression_level;
  bool read_only;
  Logger* log;  // null: no warning
  const xnet::Client& http;
  RequestStats* stats;  // null: not counted
};

// One request by the rules at the top of this file. `params` null: none.
Outcome MakeRequest(const RequestEnv& env, std::string_view method, std::string_view path,
                    const Params* params, Body body, Target target);

// The JSON text of `value` as a `stream`: content type "application/json", no encoding,
// compressible; or the encoding error.
template <class T>
kit::Result<stream> streamJson(const T& value) {
  kit::Result<std::string> text = EncodeJson(value);
  if (!text.ok()) return text.error();
  return stream{std::make_shared<MemorySource>(std::move(*text)), "application/json", "", true};
}

// Reads the whole stream into one gzip member at `level`.
kit::Result<std::string> gzipStream(stream& s, int level);

// "?" and the parameters form-encoded (name order, "name=value" joined by "&", query escapes
// with a blank as "+"); empty for no parameters.
std::string EncodeQuery(const Params& params);
// A text escaped as a URL query component.
std::string QueryEscape(std::string_view s);

// The statistics key of a path: its first segment, or "_".
std::string StatsKey(std::string_view path);

}  // namespace tq::api

#endif  // TQ_TRANSPORT_API_REQUEST_H_
