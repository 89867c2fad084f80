#include "support/ssm_standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <sstream>
#include <thread>

#include "support/loopback_server.h"

namespace tq::support {
namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 1 << 20;
constexpr int64_t kMaxSkewSeconds = 15 * 60;
constexpr std::string_view kAccount = "123456789012";

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) out.push_back(static_cast<char>(std::tolower(c)));
  return out;
}

std::string_view StripBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Digests, written against OpenSSL's EVP interface.

std::string ToHex(const unsigned char* data, size_t n) {
  std::string out;
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", data[i]);
    out += buf;
  }
  return out;
}

std::string Sha256HexOf(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return ToHex(md, n);
}

std::string Hmac(const std::string& key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

// RFC 3986 percent-encoding of everything but the unreserved characters (and '/' for paths).
std::string AwsEscape(std::string_view s, bool path) {
  std::ostringstream out;
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (path && c == '/')) {
      out << c;
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out << buf;
    }
  }
  return out.str();
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// A small HTTP/1.1 server loop over one connection.

class ConnReader {
 public:
  explicit ConnReader(int fd) : fd_(fd) {}

  // The next request; none at the end of the connection or on a malformed request.
  std::optional<AwsRequest> Next() {
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (buf_.size() > kMaxHead || !Fill()) return std::nullopt;
    }
    auto request = ParseAwsRequest(buf_.substr(0, head_end + 2) + "\r\n");
    buf_.erase(0, head_end + 4);
    if (!request) return std::nullopt;
    if (ToLower(request->Header("Transfer-Encoding")) == "chunked") {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return std::nullopt;
        }
        const size_t size = std::strtoul(buf_.substr(0, eol).c_str(), nullptr, 16);
        buf_.erase(0, eol + 2);
        if (size > kMaxBody) return std::nullopt;
        while (buf_.size() < size + 2) {
          if (!Fill()) return std::nullopt;
        }
        request->body += buf_.substr(0, size);
        buf_.erase(0, size + 2);
        if (size == 0) break;
      }
    } else {
      const std::string length = request->Header("Content-Length");
      const size_t n = length.empty() ? 0 : std::strtoul(length.c_str(), nullptr, 10);
      if (n > kMaxBody) return std::nullopt;
      while (buf_.size() < n) {
        if (!Fill()) return std::nullopt;
      }
      request->body = buf_.substr(0, n);
      buf_.erase(0, n);
    }
    return request;
  }

 private:
  bool Fill() {
    char chunk[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string buf_;
};

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

using HttpHandler = std::function<std::pair<int, std::string>(const AwsRequest&)>;

void ServeConnection(int fd, const HttpHandler& handle, std::string_view content_type) {
  ConnReader reader(fd);
  for (;;) {
    auto request = reader.Next();
    if (!request) return;
    const auto [status, body] = handle(*request);
    std::ostringstream head;
    head << "HTTP/1.1 " << status << ' ' << ReasonPhrase(status) << "\r\n"
         << "Content-Type: " << content_type << "\r\n"
         << "Content-Length: " << body.size() << "\r\n"
         << "x-amzn-RequestId: standin-" << fd << "\r\n\r\n";
    if (!WriteAll(fd, head.str() + body)) return;
    if (ToLower(request->Header("Connection")) == "close") return;
  }
}

// A loopback HTTP server answering every request with `handle`.
kit::Result<std::unique_ptr<LoopbackServer>> ServeHttp(HttpHandler handle,
                                                       std::string content_type) {
  return LoopbackServer::Start([handle = std::move(handle), content_type](int fd) {
    ServeConnection(fd, handle, content_type);
  });
}

std::string ErrorBody(std::string_view code, std::string_view message) {
  return nlohmann::json{{"__type", code}, {"message", message}}.dump();
}

// "20150830T123600Z" -> seconds since the epoch.
std::optional<int64_t> ParseAmzDate(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  std::tm tm{};
  if (std::sscanf(std::string(s).c_str(), "%4d%2d%2dT%2d%2d%2dZ", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(::timegm(&tm));
}

std::string ParentPath(const std::string& name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return "/";
  return name.substr(0, slash + 1);
}

std::string EncodeToken(const std::string& path, bool recursive, size_t index) {
  const std::string plain = path + "|" + (recursive ? "r" : "n") + "|" + std::to_string(index);
  return "AAEA" + ToHex(reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
}

std::optional<size_t> DecodeToken(const std::string& token, const std::string& path,
                                  bool recursive) {
  if (token.rfind("AAEA", 0) != 0 || token.size() % 2 != 0) return std::nullopt;
  std::string plain;
  for (size_t i = 4; i + 1 < token.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(token[i])) ||
        !std::isxdigit(static_cast<unsigned char>(token[i + 1]))) {
      return std::nullopt;
    }
    plain += static_cast<char>(std::stoi(token.substr(i, 2), nullptr, 16));
  }
  const std::string want = path + "|" + (recursive ? "r" : "n") + "|";
  if (plain.rfind(want, 0) != 0) return std::nullopt;
  const std::string index = plain.substr(want.size());
  if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoul(index);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string AwsRequest::Header(std::string_view name) const {
  const std::string want = ToLower(name);
  for (const auto& [key, value] : headers) {
    if (ToLower(key) == want) return value;
  }
  return "";
}

std::optional<AwsRequest> ParseAwsRequest(std::string_view text) {
  AwsRequest request;
  size_t pos = 0;
  auto next_line = [&](std::string_view& line) {
    if (pos >= text.size()) return false;
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    return true;
  };
  std::string_view line;
  if (!next_line(line)) return std::nullopt;
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  request.method = std::string(line.substr(0, sp1));
  request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (line.substr(sp2 + 1).rfind("HTTP/", 0) != 0) return std::nullopt;
  const size_t q = request.target.find('?');
  request.path = request.target.substr(0, q);
  if (q != std::string::npos) request.query = request.target.substr(q + 1);
  for (;;) {
    if (!next_line(line)) break;
    if (line.empty()) {
      request.body = std::string(text.substr(std::min(pos, text.size())));
      break;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(StripBlanks(line.substr(colon + 1))));
  }
  return request;
}

std::optional<SigV4Authorization> ParseSigV4Authorization(std::string_view header) {
  constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256 ";
  if (header.rfind(kAlgorithm, 0) != 0) return std::nullopt;
  header.remove_prefix(kAlgorithm.size());
  std::map<std::string, std::string> parts;
  std::stringstream items{std::string(header)};
  std::string item;
  while (std::getline(items, item, ',')) {
    const std::string_view part = StripBlanks(item);
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    parts[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
  }
  if (!parts.count("Credential") || !parts.count("SignedHeaders") || !parts.count("Signature")) {
    return std::nullopt;
  }
  SigV4Authorization auth;
  std::vector<std::string> scope;
  std::stringstream credential{parts["Credential"]};
  while (std::getline(credential, item, '/')) scope.push_back(item);
  if (scope.size() != 5) return std::nullopt;
  auth.access_key_id = scope[0];
  auth.date = scope[1];
  auth.region = scope[2];
  auth.service = scope[3];
  auth.terminator = scope[4];
  std::stringstream names{parts["SignedHeaders"]};
  while (std::getline(names, item, ';')) auth.signed_headers.push_back(item);
  auth.signature = parts["Signature"];
  return auth;
}

std::string ExpectedSigV4Signature(const AwsRequest& request, const SigV4Authorization& auth,
                                   std::string_view secret) {
  // Task 1: the canonical request.
  std::vector<std::pair<std::string, std::string>> query;
  std::stringstream items{request.query};
  std::string item;
  while (std::getline(items, item, '&')) {
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    const std::string key = item.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    query.emplace_back(AwsEscape(Unescape(key), false), AwsEscape(Unescape(value), false));
  }
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [key, value] : query) {
    if (!canonical_query.empty()) canonical_query += "&";
    canonical_query += key + "=" + value;
  }

  std::ostringstream creq;
  creq << request.method << "\n"
       << (request.path.empty() ? "/" : AwsEscape(request.path, true)) << "\n"
       << canonical_query << "\n";
  for (const std::string& name : auth.signed_headers) {
    std::string joined;
    for (const auto& [key, value] : request.headers) {
      if (ToLower(key) != name) continue;
      // Runs of blanks inside a value count as one space.
      std::string folded;
      for (char c : std::string(StripBlanks(value))) {
        if ((c == ' ' || c == '\t') && !folded.empty() && folded.back() == ' ') continue;
        folded += c == '\t' ? ' ' : c;
      }
      joined += (joined.empty() ? "" : ",") + folded;
    }
    creq << name << ":" << joined << "\n";
  }
  creq << "\n";
  for (size_t i = 0; i < auth.signed_headers.size(); ++i) {
    creq << (i ? ";" : "") << auth.signed_headers[i];
  }
  creq << "\n" << Sha256HexOf(request.body);

  // Task 2: the string to sign.
  const std::string amz_date = request.Header("X-Amz-Date");
  const std::string scope =
      auth.date + "/" + auth.region + "/" + auth.service + "/" + auth.terminator;
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + Sha256HexOf(creq.str());

  // Task 3: the signature.
  std::string key = "AWS4" + std::string(secret);
  for (const std::string& part : {auth.date, auth.region, auth.service, auth.terminator}) {
    key = Hmac(key, part);
  }
  const std::string mac = Hmac(key, to_sign);
  return ToHex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

// ---------------------------------------------------------------------------------------------
// SsmStandin

kit::Result<std::unique_ptr<SsmStandin>> SsmStandin::Start(Options options) {
  std::unique_ptr<SsmStandin> standin(new SsmStandin());
  standin->options_ = std::move(options);
  SsmStandin* self = standin.get();
  auto server = ServeHttp(
      [self](const AwsRequest& request) {
        Reply reply = self->Handle(request);
        return std::pair<int, std::string>(reply.status, std::move(reply.body));
      },
      "application/x-amz-json-1.1");
  if (!server.ok()) return server.error();
  standin->server_ = std::move(*server);
  return standin;
}

SsmStandin::~SsmStandin() { server_.reset(); }

std::string SsmStandin::endpoint() const { return "http://" + server_->addr(); }

void SsmStandin::AddCredentials(std::string access_key_id, std::string secret,
                                std::string session_token) {
  std::lock_guard<std::mutex> lock(mu_);
  keys_[std::move(access_key_id)] = Key{std::move(secret), std::move(session_token)};
}

void SsmStandin::Put(std::string name, std::string value, bool secure) {
  std::lock_guard<std::mutex> lock(mu_);
  parameters_[std::move(name)] = Stored{std::move(value), secure};
}

void SsmStandin::InjectFault(Fault fault, int count) {
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < count; ++i) injected_.push_back(Injected{fault, 0, ""});
}

void SsmStandin::InjectReply(int status, std::string body, int count) {
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < count; ++i) injected_.push_back(Injected{std::nullopt, status, body});
}

std::vector<SsmStandin::Call> SsmStandin::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

SsmStandin::Reply SsmStandin::Refuse(Call& call, int status, std::string code,
                                     std::string message) {
  call.status = status;
  call.error_code = code;
  return Reply{status, ErrorBody(code, message)};
}

SsmStandin::Reply SsmStandin::Handle(const AwsRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  Call& call = calls_.emplace_back();
  call.input = nlohmann::json::parse(request.body, nullptr, false);
  if (call.input.is_discarded()) call.input = nullptr;
  const std::string target = request.Header("X-Amz-Target");
  call.operation = target.rfind("AmazonSSM.", 0) == 0 ? target.substr(10) : target;
  call.session_token = !request.Header("X-Amz-Security-Token").empty();

  std::optional<Injected> injected;
  if (!injected_.empty()) {
    injected = injected_.front();
    injected_.erase(injected_.begin());
  }

  if (request.method != "POST" || request.path != "/") {
    return Refuse(call, 404, "UnknownOperationException", "Unknown operation");
  }

  // The signature.
  const std::string authorization = request.Header("Authorization");
  if (authorization.empty()) {
    return Refuse(call, 400, "MissingAuthenticationTokenException", "Missing Authentication Token");
  }
  const auto auth = ParseSigV4Authorization(authorization);
  if (!auth) {
    return Refuse(call, 400, "IncompleteSignatureException",
                  "Authorization header requires 'Credential', 'Signature' and 'SignedHeaders' "
                  "parameters");
  }
  call.access_key_id = auth->access_key_id;
  call.signed_headers = auth->signed_headers;
  const std::string amz_date = request.Header("X-Amz-Date");
  const auto when = ParseAmzDate(amz_date);
  if (!when) {
    return Refuse(call, 400, "IncompleteSignatureException",
                  "Authorization header requires existence of either a 'X-Amz-Date' or a 'Date' "
                  "header");
  }
  if (auth->date != amz_date.substr(0, 8) || auth->terminator != "aws4_request") {
    return Refuse(call, 400, "InvalidSignatureException",
                  "Credential should be scoped to a valid date and terminated by aws4_request");
  }
  if (auth->region != options_.region) {
    return Refuse(call, 400, "InvalidSignatureException",
                  "Credential should be scoped to a valid region, not '" + auth->region + "'");
  }
  if (auth->service != "ssm") {
    return Refuse(call, 400, "InvalidSignatureException",
                  "Credential should be scoped to correct service: 'ssm'");
  }
  const auto signs = [&](std::string_view name) {
    return std::find(auth->signed_headers.begin(), auth->signed_headers.end(), name) !=
           auth->signed_headers.end();
  };
  if (!signs("host") || !signs("x-amz-date") ||
      !std::is_sorted(auth->signed_headers.begin(), auth->signed_headers.end())) {
    return Refuse(call, 400, "InvalidSignatureException",
                  "'Host' and 'X-Amz-Date' must be signed, and the signed headers sorted");
  }
  const kit::Clock& clock = options_.clock != nullptr ? *options_.clock : kit::RealClock();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  if (*when < now - kMaxSkewSeconds || *when > now + kMaxSkewSeconds) {
    return Refuse(call, 400, "InvalidSignatureException",
                  "Signature expired: " + amz_date + " is not within 15 minutes of the time");
  }
  const auto key = keys_.find(auth->access_key_id);
  if (key == keys_.end()) {
    return Refuse(call, 400, "UnrecognizedClientException",
                  "The security token included in the request is invalid.");
  }
  const std::string token = request.Header("X-Amz-Security-Token");
  if (token != key->second.session_token || (!token.empty() && !signs("x-amz-security-token"))) {
    return Refuse(call, 400, "UnrecognizedClientException",
                  "The security token included in the request is invalid.");
  }
  const bool forced_bad = injected && injected->fault == Fault::kBadSignature;
  if (forced_bad || ExpectedSigV4Signature(request, *auth, key->second.secret) != auth->signature) {
    return Refuse(call, 400, "InvalidSignatureException",
                  "The request signature we calculated does not match the signature you "
                  "provided. Check your AWS Secret Access Key and signing method. Consult the "
                  "service documentation for details.");
  }
  call.signature_ok = true;

  if (injected) {
    if (!injected->fault) {
      call.status = injected->status;
      return Reply{injected->status, injected->body};
    }
    switch (*injected->fault) {
      case Fault::kThrottle:
        return Refuse(call, 400, "ThrottlingException", "Rate exceeded");
      case Fault::kServerError:
        return Refuse(call, 500, "InternalServerError", "An internal error occurred.");
      case Fault::kAccessDenied:
        return Refuse(call, 400, "AccessDeniedException",
                      "User: arn:aws:iam::" + std::string(kAccount) +
                          ":user/standin is not authorized to perform: ssm:GetParametersByPath");
      case Fault::kExpiredToken:
        return Refuse(call, 400, "ExpiredTokenException",
                      "The security token included in the request is expired");
      case Fault::kEmptyBody:
        call.status = 200;
        return Reply{200, ""};
      case Fault::kMalformedBody: {
        call.status = 200;
        std::string value = parameters_.empty() ? "" : parameters_.begin()->second.value;
        return Reply{200, "{\"Parameters\":[{\"Name\":\"/x\",\"Value\":\"" + value + "\",\"Ty"};
      }
      case Fault::kBadSignature:
        break;
    }
  }

  if (request.Header("Content-Type") != "application/x-amz-json-1.1") {
    return Refuse(call, 400, "SerializationException", "Unexpected content type");
  }
  if (call.operation != "GetParametersByPath" || target.rfind("AmazonSSM.", 0) != 0) {
    return Refuse(call, 400, "UnknownOperationException", "Unknown operation " + target);
  }
  if (!call.input.is_object()) {
    return Refuse(call, 400, "SerializationException",
                  "Start of structure or map found where "
                  "not expected");
  }
  return GetParametersByPath(call);
}

SsmStandin::Reply SsmStandin::GetParametersByPath(Call& call) {
  const nlohmann::json& in = call.input;
  const auto path_it = in.find("Path");
  if (path_it == in.end() || !path_it->is_string() || path_it->get<std::string>().empty() ||
      path_it->get<std::string>().front() != '/') {
    return Refuse(call, 400, "ValidationException",
                  "1 validation error detected: Value at 'path' failed to satisfy constraint: "
                  "must begin with /");
  }
  bool recursive = false;
  bool decrypt = false;
  for (const auto& [field, target] :
       {std::pair{"Recursive", &recursive}, std::pair{"WithDecryption", &decrypt}}) {
    const auto it = in.find(field);
    if (it == in.end()) continue;
    if (!it->is_boolean()) {
      return Refuse(call, 400, "SerializationException",
                    std::string("Unexpected value type for ") + field);
    }
    *target = it->get<bool>();
  }
  size_t page = options_.page_size;
  if (const auto it = in.find("MaxResults"); it != in.end()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > 10) {
      return Refuse(call, 400, "ValidationException",
                    "1 validation error detected: Value at 'maxResults' failed to satisfy "
                    "constraint: Member must have value between 1 and 10");
    }
    page = it->get<size_t>();
  }
  std::string path = path_it->get<std::string>();
  if (path.back() != '/') path += '/';

  std::vector<std::pair<std::string, Stored>> matching;
  for (const auto& [name, stored] : parameters_) {
    const bool under = recursive ? name.rfind(path, 0) == 0 && name.size() > path.size()
                                 : ParentPath(name) == path;
    if (under) matching.emplace_back(name, stored);
  }

  size_t start = 0;
  if (const auto it = in.find("NextToken"); it != in.end()) {
    const auto index =
        it->is_string() ? DecodeToken(it->get<std::string>(), path, recursive) : std::nullopt;
    if (!index || *index > matching.size()) {
      return Refuse(call, 400, "InvalidNextToken", "The specified token is not valid.");
    }
    start = *index;
  }

  nlohmann::json out = {{"Parameters", nlohmann::json::array()}};
  const size_t end = std::min(matching.size(), start + page);
  for (size_t i = start; i < end; ++i) {
    const auto& [name, stored] = matching[i];
    std::string value = stored.value;
    if (stored.secure && !decrypt) value = "AQICAH" + Sha256HexOf("kms:" + stored.value);
    out["Parameters"].push_back({
        {"Name", name},
        {"Type", stored.secure ? "SecureString" : "String"},
        {"Value", value},
        {"Version", 1},
        {"LastModifiedDate", 1609459200.0},
        {"ARN", "arn:aws:ssm:" + options_.region + ":" + std::string(kAccount) + ":parameter" +
                    (name.front() == '/' ? name : "/" + name)},
        {"DataType", "text"},
    });
  }
  if (end < matching.size()) out["NextToken"] = EncodeToken(path, recursive, end);
  call.status = 200;
  return Reply{200, out.dump()};
}

// ---------------------------------------------------------------------------------------------
// MetadataStandin

kit::Result<std::unique_ptr<MetadataStandin>> MetadataStandin::Start(Options options) {
  std::unique_ptr<MetadataStandin> standin(new MetadataStandin());
  standin->options_ = std::move(options);
  MetadataStandin* self = standin.get();
  auto server = ServeHttp(
      [self](const AwsRequest& request) {
        Reply reply = self->Handle(request);
        return std::pair<int, std::string>(reply.status, std::move(reply.body));
      },
      "text/plain");
  if (!server.ok()) return server.error();
  standin->server_ = std::move(*server);
  return standin;
}

MetadataStandin::~MetadataStandin() { server_.reset(); }

std::string MetadataStandin::endpoint() const { return "http://" + server_->addr(); }

std::string MetadataStandin::container_url() const { return endpoint() + options_.container_path; }

void MetadataStandin::SetCredentials(std::string access_key_id, std::string secret,
                                     std::string session_token, std::string expiration) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.access_key_id = std::move(access_key_id);
  options_.secret_access_key = std::move(secret);
  options_.session_token = std::move(session_token);
  options_.expiration = std::move(expiration);
}

std::vector<MetadataStandin::Call> MetadataStandin::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

MetadataStandin::Reply MetadataStandin::Handle(const AwsRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  Call& call = calls_.emplace_back();
  call.method = request.method;
  call.path = request.path;
  const std::string token = request.Header("X-aws-ec2-metadata-token");
  call.had_token =
      !token.empty() && std::find(tokens_.begin(), tokens_.end(), token) != tokens_.end();
  auto answer = [&](int status, std::string body) {
    call.status = status;
    return Reply{status, std::move(body)};
  };
  auto document = [&](bool imds) {
    nlohmann::json doc = {{"AccessKeyId", options_.access_key_id},
                          {"SecretAccessKey", options_.secret_access_key},
                          {"Token", options_.session_token},
                          {"Expiration", options_.expiration}};
    if (imds) {
      doc["Code"] = "Success";
      doc["Type"] = "AWS-HMAC";
      doc["LastUpdated"] = "2021-01-01T00:00:00Z";
    } else {
      doc["RoleArn"] = "arn:aws:iam::" + std::string(kAccount) + ":role/" + options_.role;
    }
    return doc.dump();
  };

  if (request.path == options_.container_path) {
    if (request.method != "GET") return answer(405, "");
    if (!options_.container_authorization.empty() &&
        request.Header("Authorization") != options_.container_authorization) {
      return answer(403, R"({"code":"AccessDenied","message":"Unauthorized"})");
    }
    return answer(200, document(false));
  }

  if (request.path == "/latest/api/token") {
    if (request.method != "PUT") return answer(405, "");
    if (!request.Header("X-Forwarded-For").empty()) return answer(403, "");
    const std::string ttl = request.Header("X-aws-ec2-metadata-token-ttl-seconds");
    if (ttl.empty() || ttl.find_first_not_of("0123456789") != std::string::npos || ttl.size() > 5 ||
        std::stoi(ttl) < 1 || std::stoi(ttl) > 21600) {
      return answer(400, "");
    }
    tokens_.push_back("imds-session-" + std::to_string(tokens_.size() + 1));
    return answer(200, tokens_.back());
  }

  constexpr std::string_view kCredentials = "/latest/meta-data/iam/security-credentials/";
  if (request.path.rfind(kCredentials, 0) == 0) {
    if (request.method != "GET") return answer(405, "");
    if (!call.had_token) return answer(401, "");
    const std::string rest = request.path.substr(kCredentials.size());
    if (options_.role.empty()) return answer(404, "");
    if (rest.empty()) return answer(200, options_.role);
    if (rest == options_.role) return answer(200, document(true));
    return answer(404, "");
  }
  return answer(404, "");
}

// ---------------------------------------------------------------------------------------------
// MotoServer

namespace {

// A loopback port that was free a moment ago.
uint16_t PickFreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string MotoServer::Find() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs{path != nullptr ? path : ""};
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/moto_server";
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

kit::Result<std::unique_ptr<MotoServer>> MotoServer::Start() {
  const std::string program = Find();
  if (program.empty()) return kit::Error("moto_server is not installed");
  std::unique_ptr<MotoServer> server(new MotoServer());
  server->port_ = PickFreePort();
  if (server->port_ == 0) return kit::Error("no free loopback port");
  const std::string port = std::to_string(server->port_);
  std::vector<std::string> args = {program, "-H", "127.0.0.1", "-p", port};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return kit::Error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  server->pid_ = pid;
  // The server is a Python program that takes seconds to start, much longer on a busy machine.
  for (int i = 0; i < 1200; ++i) {
    if (Accepts(server->port_)) return server;
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      server->pid_ = -1;
      return kit::Error("moto_server exited before it listened");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return kit::Error("moto_server did not listen within 120 s");
}

MotoServer::~MotoServer() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ::kill(-pid_, SIGKILL);  // anything the server left behind in its group
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(-pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
}

std::string MotoServer::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace tq::support
