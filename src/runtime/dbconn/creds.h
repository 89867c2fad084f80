// Credentials maps and the only forms in which they may be shown.
//
// A credentials map describes one way to reach the database: a flat map of text keys to text
// values ("host", "port", "user", "pass", "db", "source", "root", "protocolType", "timeoutFast",
// "sslEnabled", "sslCA", "sslKey", ...). Keys compare exactly; a missing key reads as "".
//
// A map holds a password in clear, so it reaches a log line, an error or a report only through
// MaskPass or LoggingDSN with masking on (or as a key summary, which shows no values at all).
// Any value may hold a whole connection URI with a password ("mongodb://user:pass@host" written
// as "host"), and texts built from values (errors of the connector, of the API) may quote one:
// the masking functions show its password as "****", and such a text reaches a log line, an
// error or the service only through MaskText.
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
// other key and value is masked by MaskText.
Creds MaskPass(const Creds& m);

// "user:pass@host:port/db"; with `mask` on the password masked as MaskPass does and the other
// parts by MaskText. Every caller in the agent passes mask on.
std::string LoggingDSN(const Creds& m, bool mask);

// `text` with the password of every "scheme://user:password@host" in it shown as "****".
std::string MaskText(std::string_view text);

// The map as a Go-syntax literal, keys in byte order:
// map[string]string{"db":"admin", "host":"h", "pass":"****"}. Pass only masked maps.
std::string GoMapLiteral(const Creds& m);

// "(" + the keys in byte order joined by ",", each key whose value is empty followed by "*",
// + ")": {host, pass, port, db=""} gives "(db*,host,pass,port)". It shows no value (and the
// keys through MaskText).
std::string KeySummary(const Creds& m);

// `base` with every entry of `over` written over it.
Creds Variation(const Creds& base, const Creds& over);

}  // namespace tq::dbconn

#endif  // TQ_RUNTIME_DBCONN_CREDS_H_
