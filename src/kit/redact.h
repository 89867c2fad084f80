// Passwords in host and URL texts, as a person may write them, shown as "****": in credentials,
// connection options and the errors that quote them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tq::kit {

// `raw`, one host or URL text, with every password of its user information replaced by
// "****". Works on text that does not parse as a URL too, and reads it as a person may write
// it:
//   - "user:password@host" (no "scheme://" or "//" before the first ':'): everything between
//     the first ':' and the last '@' is the password, whatever it holds ("u:a://b@h",
//     "u:p@ss@h");
//   - "scheme://user:password@host/..." and "//user:password@host": the user information ends
//     at the last '@' of the authority, which ends at the first '/', '?' or '#' that is not part
//     of a "://"; so a password may hold "@" and "://" ("mongodb://u:a://b@h"). An authority
//     without '@' whose first ':' starts no port ("u:p/ss@h") holds a password with '/', '?' or
//     '#' in it, which runs to the last '@'. Every URL of the text is read so, also one inside
//     another's query.
// A text without user information is returned unchanged: "h:27017", "[::1]:27017",
// "h1:27017,h2:27017", "mongodb+srv://cluster.example/?x=1", "http://h:80/x?a=b@c".
std::string RedactUrlText(std::string_view raw);

// The same over free text (an error, a log line): each word, a run of characters other than
// ASCII blanks, is read as RedactUrlText reads a whole text.
std::string RedactUrlsInText(std::string_view text);

// Addresses as the agent's address options write them: "[scheme://][user[:password]@]hosts
// [/path...]", where only a scheme the option takes counts as one. The user information is
// everything between that scheme (when the value starts with it, letters in any case) and the
// value's last '@', whatever it holds ('/', '?', '#', '%', ':', ',', '@', blanks): so any other
// text before a "://" belongs to it ("mon://x@h" is user "mon", password "//x"), and so does
// anything a URL parser would take for a port, a path, a query or a fragment
// ("https://g:12/x@h" is user "g", password "12/x"). This reads more as user information than a
// URL parser does, never less.
struct UserInfo {
  size_t begin = 0;                       // where the user information starts
  size_t at = 0;                          // the '@' that ends it
  size_t colon = std::string_view::npos;  // its first ':', which ends the user; npos when none
};

// Every scheme that one of the agent's address options takes, in lower case.
inline constexpr std::string_view kAddressSchemes[] = {"http",    "https",   "socks",      "socks5",
                                                       "socks5h", "mongodb", "mongodb+srv"};

// The user information of `value`, none when it holds no '@'. `schemes` in lower case.
std::optional<UserInfo> FindUserInfo(std::string_view value,
                                     std::span<const std::string_view> schemes);

// `value` with its user information shown as the user and ":****" ("mongodb://mon:****@h:1/"),
// or unchanged when it holds no password (no '@', or no ':' before it).
std::string MaskAddress(std::string_view value, std::span<const std::string_view> schemes);

// `text`, an error or line that may quote `value` (an address as MaskAddress reads it) whole or
// in part: every occurrence of the value shows as MaskAddress shows it, every other occurrence of
// its password as "****", and the rest as RedactUrlsInText shows it.
std::string MaskAddressIn(std::string_view text, std::string_view value,
                          std::span<const std::string_view> schemes);

}  // namespace tq::kit
