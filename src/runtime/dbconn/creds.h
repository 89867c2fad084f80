// Credentials maps and the only forms in which they may be shown.
//
// A credentials map describes one way to reach the database: a flat map of text keys to text
// values ("host", "port", "user", "pass", "db", "source", "root", "protocolType", "timeoutFast",
// "sslEnabled", "sslCA", "sslKey", ...). Keys compare exactly; a missing key reads as "".
//
// A map holds a password in clear, so it reaches a log line, an error or a report only through
// MaskPass or LoggingDSN with masking on (or as a key summary, which shows no values at all).
// Any key or value may hold user information with a password, in every form a person writes
// it: "user:pass@host", "//user:pass@host", a whole connection URI "mongodb://user:pass@host",
// a password holding "@", "://", "/", "?" or "#". A key or value shows only through
// kit::MaskValue, which reads it as one address (everything between its scheme and its last '@'
// is user information); texts built from values (errors of the connector, of the API) may quote
// one, and reach a log line, an error or the service only through kit::MaskText.
//
// All functions are pure and thread-safe.
#ifndef TQ_RUNTIME_DBCONN_CREDS_H_
#define TQ_RUNTIME_DBCONN_CREDS_H_

#include <map>
#include <string>
#include <string_view>

namespace tq::dbconn {

using Creds = std::map<std::string, std::string>;

// The value of `key` in `m`, or "" when it is missing.
const std::string& Get(const Creds& m, std::string_view key);

// The masked forms of a password: "****" for a non-empty one, "***" for an empty one.
inline constexpr std::string_view kMaskedPass = "****";
inline constexpr std::string_view kMaskedEmptyPass = "***";

// A copy of `m` in which "pass" is masked ("****", or "***" when empty or missing) and every
// other key and value is masked by kit::MaskValue.
Creds MaskPass(const Creds& m);

// "user:pass@host:port/db"; with `mask` on the password masked as MaskPass does and the other
// parts by kit::MaskValue. Every caller in the agent passes mask on.
std::string LoggingDSN(const Creds& m, bool mask);

// The masked connection text of `m` in an error that ends the agent, where it shows what the
// agent had to connect with: LoggingDSN(m, true) when `m` holds the key "pass" ("u:****@h:1/d",
// "u:***@h:1/d" for a password written empty); without the password part when it holds none
// ("u@h:1/d"), and without user information when it holds no user either ("h:1/d"); "" when it
// holds no host, port, user, password or database (no credentials at all).
std::string MaskedDSN(const Creds& m);

// The map as a Go-syntax literal, keys in byte order:
// map[string]string{"db":"admin", "host":"h", "pass":"****"}. Pass only masked maps.
std::string GoMapLiteral(const Creds& m);

// "(" + the keys in byte order joined by ",", each key whose value is empty followed by "*",
// + ")": {host, pass, port, db=""} gives "(db*,host,pass,port)". It shows no value (and the
// keys through kit::MaskValue).
std::string KeySummary(const Creds& m);

// `base` with every entry of `over` written over it.
Creds Variation(const Creds& base, const Creds& over);

}  // namespace tq::dbconn

#endif  // TQ_RUNTIME_DBCONN_CREDS_H_
