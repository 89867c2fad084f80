// Passwords in addresses and in the texts that quote them, shown as "****": option values,
// credentials, errors, log lines.
//
// One rule reads the user information of an address: it runs from the address's scheme to its
// LAST '@', whatever lies between ('/', '?', '#', '%', ':', ',', '@', blanks), and its first ':'
// ends the user; the rest is the password. So "https://g:12/x@h" is user "g" with password
// "12/x", and "mongodb://u:p@ss/x@h" is user "u" with password "p@ss/x". This reads more as user
// information than a URL parser does, never less: an '@' in a path or query makes the text
// before it user information too, which hides more than needed and never less.
//
// Where the user information starts depends on what is known of the address:
//   - an option's own schemes (`Schemes` holding a list): only a scheme of the list at the start
//     of the value (letters in any case) and "://" count; any other text before a "://" belongs
//     to the user information ("mon://x@h" for an option that does not take "mon" is user "mon",
//     password "//x"); an empty list: no scheme at all;
//   - any scheme (`kAnyScheme`: credentials, free text, URLs of unknown origin): after the value's
//     first ':' when that ':' starts a "://" behind a scheme name ("Get "http://u:p@h"", "//u:p@h"
//     reads from the start); otherwise from the start.
#ifndef TQ_KIT_REDACT_H_
#define TQ_KIT_REDACT_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tq::kit {

// The schemes an address may start with: a list in lower case, or none for any scheme.
using Schemes = std::optional<std::span<const std::string_view>>;
inline constexpr Schemes kAnyScheme = std::nullopt;

// Where the user information of an address lies.
struct UserInfo {
  size_t begin = 0;                       // where it starts: after the scheme's "://", or 0
  size_t at = 0;                          // the '@' that ends it: the value's last
  size_t colon = std::string_view::npos;  // its first ':', which ends the user; npos when none
};

// The user information of `value`, one address; none when the value holds no '@'.
std::optional<UserInfo> FindUserInfo(std::string_view value, Schemes schemes = kAnyScheme);

// `value`, one address, with its user information shown as the user and ":****"
// ("mongodb://mon:****@h:1/"); unchanged when it holds no password (no '@', or no ':' before it).
std::string MaskValue(std::string_view value, Schemes schemes = kAnyScheme);

// `text`, free text (an error, a log line), with the password of each word (a run of characters
// other than ASCII blanks) masked as MaskValue masks a value of any scheme. With `value`, an
// address that the text may quote whole or in part (its password may hold blanks): every
// occurrence of the value shows as MaskValue(value, schemes) shows it and every other occurrence
// of its password as "****", before the words are read.
std::string MaskText(std::string_view text, std::string_view value = {},
                     Schemes schemes = kAnyScheme);

// `text`, free text that is no address (a host tag, a pattern, a note), with only the password
// of a URL inside a word masked: a word's "scheme://user:password@" or "//user:password@", its
// user information running from the word's first "//" to its last '@'. So
// "env:prod,owner:dba@example.com" comes back as it is, and "env:prod,mongodb://mon:pw@h" as
// "env:prod,mongodb://mon:****@h". Errors keep MaskText's wider reading.
std::string MaskUrlPasswords(std::string_view text);

// One word as MaskUrlPasswords masks it, in a text where the URL's "//" and '@' are written as
// `slashes` and `at` (the tag syncer's cleaned tags write both with '_'): the user information
// runs from the word's first `slashes` to its last `at`, and its first ':' ends the user.
std::string MaskUrlPassword(std::string_view word, std::string_view slashes = "//", char at = '@');

}  // namespace tq::kit

#endif  // TQ_KIT_REDACT_H_
