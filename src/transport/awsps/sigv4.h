// AWS Signature Version 4 for requests to AWS services (HMAC-SHA256).
//
// Sign() adds the request time ("X-Amz-Date"), the session token of temporary credentials
// ("X-Amz-Security-Token") and the "Authorization" header to a request. It signs the host of the
// request's URL and every header the request carries when it is called, so headers that the
// transport adds while sending (length, accepted encodings) stay outside the signature. The
// body is signed through its SHA-256.
//
// The pieces (canonical request, string to sign, signing key) are exposed for tests against
// AWS's published examples.
//
// Nothing here logs; the secret key and the session token never appear in an error text.
#ifndef TQ_TRANSPORT_AWSPS_SIGV4_H_
#define TQ_TRANSPORT_AWSPS_SIGV4_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/clock.h"
#include "kit/error.h"
#include "transport/xnet/http.h"

namespace tq::awsps {

// A set of AWS credentials. Temporary credentials carry a session token and an expiry.
struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;                // empty for long-term keys
  std::optional<kit::WallTime> expiration;  // none: does not expire
  std::string source;                       // where they came from, e.g. "environment"
};

inline constexpr std::string_view kSigningAlgorithm = "AWS4-HMAC-SHA256";

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);
// HMAC-SHA256 of `data` under `key`: 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);
// Lower-case hexadecimal digits of `bytes`.
std::string HexEncode(std::string_view bytes);

// "20150830T123600Z" (UTC).
std::string AmzDate(kit::WallTime time);

// Percent-encoding as the signature wants it: the unreserved characters A-Z a-z 0-9 - _ . ~
// stay, every other byte becomes %XX in upper case; '/' stays when `keep_slash`.
std::string UriEncode(std::string_view text, bool keep_slash);

// One request as the signature sees it.
struct SigningRequest {
  std::string method;
  std::string raw_path;                                      // as sent; "" counts as "/"
  std::string raw_query;                                     // as sent, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names in any case
  std::string payload_hash;                                  // Sha256Hex of the body
};

// The canonical request over the headers named in `signed_headers` (lower case, sorted).
std::string CanonicalRequest(const SigningRequest& request,
                             const std::vector<std::string>& signed_headers);
// "<date>/<region>/<service>/aws4_request".
std::string CredentialScope(std::string_view date, std::string_view region,
                            std::string_view service);
std::string StringToSign(std::string_view amz_date, std::string_view scope,
                         std::string_view canonical_request);
// The key derived from the secret for one day, region and service (32 raw bytes).
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);

// Signs `request` for `service` in `region` at `now`, replacing any earlier signature.
// Errors: a URL that does not parse, empty credentials.
kit::Status Sign(xnet::Request& request, const Credentials& credentials, std::string_view region,
                 std::string_view service, kit::WallTime now);

}  // namespace tq::awsps

#endif  // TQ_TRANSPORT_AWSPS_SIGV4_H_
