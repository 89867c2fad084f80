// URLs as the agent's settings and requests write them: "scheme://user:password@host:port/path
// ?query#fragment", and the forms without authority ("scheme:opaque", a bare path).
//
// ParseUrl follows the common rules of URL parsers in the agent family, which decide what a
// setting such as "proxy.example:3128" or "AUTO" means:
//   - the scheme is the text before the first ':' when it starts with a letter and holds only
//     letters, digits, '+', '-' and '.'; it is returned in lower case;
//   - a text without scheme whose first path segment holds a ':' is refused;
//   - the host keeps its port and its brackets; a port must be digits only;
//   - user name and password are percent-decoded.
// Error texts are `parse "<url>": <reason>`. An error never carries a secret: the quoted URL of
// a text holding '@' is the whole text with its user information masked (kit::MaskValue), and a
// reason quotes no piece of the text before its last '@' ("invalid port after host", "invalid URL
// escape").
#ifndef TQ_TRANSPORT_XNET_URL_H_
#define TQ_TRANSPORT_XNET_URL_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace tq::xnet {

struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // "scheme:opaque" forms only
  bool has_user = false;
  std::string user;  // decoded
  bool has_password = false;
  std::string password;  // decoded
  std::string host;      // "host", "host:port", "[v6]:port"; as written (decoded)
  std::string path;      // decoded
  std::string raw_path;  // as written
  std::string raw_query;
  std::string fragment;

  // The host without port and brackets.
  std::string Hostname() const;
  // The port text after the host ("" when none).
  std::string Port() const;
  // The path and query as sent in a request line: "/" when the path is empty.
  std::string RequestURI() const;
  // The URL as text, its user name and password as decoded, in clear: a key that tells URLs
  // apart, never a text to show (kit::MaskValue is for those).
  std::string String() const;
};

kit::Result<Url> ParseUrl(std::string_view raw);

// Whether ParseUrl reads the user information of `value`, the URL of an address option that
// takes `schemes`, as kit::FindUserInfo does with those schemes (and so dials the host after the
// value's last '@'). OK when the value holds no '@'. Otherwise the value must start with one of
// `schemes` and "://", else the error is "unknown scheme <the scheme it starts with>", or for a
// value that starts with none "missing scheme: ..." naming those the option takes;
// and the text from there to its last '@' must be what a URL's user information may hold ('%'
// only in valid escapes; no '/', '?', '#', blank or other character a URL does not take), else
// the error says to write such characters of a password, and an '@' of a path or query,
// percent-encoded. No error quotes a piece of the password.
kit::Status CheckUserInfo(std::string_view value, std::span<const std::string_view> schemes);

// CheckUserInfo of `value`, the address that setting `name` gives, its refusal naming the
// setting and showing the value masked (kit::MaskValue with `schemes`):
// `proxy-uri "http://u:****@h:1": <reason>`.
kit::Status CheckNamedAddress(std::string_view name, std::string_view value,
                              std::span<const std::string_view> schemes);

}  // namespace tq::xnet

#endif  // TQ_TRANSPORT_XNET_URL_H_
