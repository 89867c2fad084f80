// Passwords in host and URL texts, as a person may write them, shown as "****": in credentials,
// connection options and the errors that quote them.
#pragma once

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

// `text`, an error or line that may quote `value` (one host or URL text) whole or in part, with
// every occurrence of a password RedactUrlText finds in `value` replaced by "****", and then read
// as RedactUrlsInText reads it: so a password holding blanks is hidden wherever the text quotes
// it.
std::string RedactValueIn(std::string_view text, std::string_view value);

}  // namespace tq::kit
