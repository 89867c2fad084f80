#include "transport/awsps/sigv4.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <map>

#include "transport/xnet/url.h"

namespace tq::awsps {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trims blanks at both ends and folds every run of blanks inside into one space.
std::string TrimFold(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes %XX escapes; anything else stays as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string CanonicalQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start <= raw_query.size()) {
    size_t end = raw_query.find('&', start);
    if (end == std::string_view::npos) end = raw_query.size();
    const std::string_view item = raw_query.substr(start, end - start);
    if (!item.empty()) {
      const size_t eq = item.find('=');
      const std::string_view key = item.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
      pairs.emplace_back(UriEncode(PercentDecode(key), false),
                         UriEncode(PercentDecode(value), false));
    }
    start = end + 1;
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += key;
    out += '=';
    out += value;
  }
  return out;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string AmzDate(kit::WallTime time) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string UriEncode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string CanonicalRequest(const SigningRequest& request,
                             const std::vector<std::string>& signed_headers) {
  std::map<std::string, std::string> values;
  for (const auto& [name, value] : request.headers) {
    std::string& joined = values[Lower(name)];
    if (!joined.empty()) joined += ',';
    joined += TrimFold(value);
  }
  std::string out = request.method;
  out += '\n';
  out += request.raw_path.empty() ? std::string("/") : UriEncode(request.raw_path, true);
  out += '\n';
  out += CanonicalQuery(request.raw_query);
  out += '\n';
  for (const std::string& name : signed_headers) {
    out += name;
    out += ':';
    out += values[name];
    out += '\n';
  }
  out += '\n';
  for (size_t i = 0; i < signed_headers.size(); ++i) {
    if (i > 0) out += ';';
    out += signed_headers[i];
  }
  out += '\n';
  out += request.payload_hash;
  return out;
}

std::string CredentialScope(std::string_view date, std::string_view region,
                            std::string_view service) {
  return fmt::format("{}/{}/{}/aws4_request", date, region, service);
}

std::string StringToSign(std::string_view amz_date, std::string_view scope,
                         std::string_view canonical_request) {
  return fmt::format("{}\n{}\n{}\n{}", kSigningAlgorithm, amz_date, scope,
                     Sha256Hex(canonical_request));
}

std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  const std::string k_date = HmacSha256("AWS4" + std::string(secret), date);
  const std::string k_region = HmacSha256(k_date, region);
  const std::string k_service = HmacSha256(k_region, service);
  return HmacSha256(k_service, "aws4_request");
}

kit::Status Sign(xnet::Request& request, const Credentials& credentials, std::string_view region,
                 std::string_view service, kit::WallTime now) {
  if (credentials.access_key_id.empty() || credentials.secret_access_key.empty()) {
    return kit::Error("sign request: empty AWS credentials");
  }
  auto url = xnet::ParseUrl(request.url);
  if (!url.ok()) return url.error();
  if (url->host.empty()) return kit::Error("sign request: no host in the request URL");

  const std::string amz_date = AmzDate(now);
  const std::string date = amz_date.substr(0, 8);
  request.header.Del("Authorization");
  request.header.Del("Host");
  request.header.Set("X-Amz-Date", amz_date);
  if (credentials.session_token.empty()) {
    request.header.Del("X-Amz-Security-Token");
  } else {
    request.header.Set("X-Amz-Security-Token", credentials.session_token);
  }

  SigningRequest signing;
  signing.method = request.method;
  signing.raw_path = url->raw_path;
  signing.raw_query = url->raw_query;
  signing.headers.emplace_back("host", url->host);
  for (const auto& field : request.header.Fields()) signing.headers.push_back(field);
  signing.payload_hash = Sha256Hex(request.body ? std::string_view(*request.body) : "");

  std::vector<std::string> names;
  for (const auto& [name, value] : signing.headers) names.push_back(Lower(name));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  const std::string scope = CredentialScope(date, region, service);
  const std::string to_sign = StringToSign(amz_date, scope, CanonicalRequest(signing, names));
  const std::string signature = HexEncode(
      HmacSha256(SigningKey(credentials.secret_access_key, date, region, service), to_sign));

  std::string signed_list;
  for (const std::string& name : names) {
    if (!signed_list.empty()) signed_list += ';';
    signed_list += name;
  }
  request.header.Set(
      "Authorization",
      fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kSigningAlgorithm,
                  credentials.access_key_id, scope, signed_list, signature));
  return kit::Ok();
}

}  // namespace tq::awsps
