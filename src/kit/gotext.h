// Text forms that match Go's standard library byte for byte, so that messages and values
// print exactly as the agent family's other members print them.
#ifndef TQ_KIT_GOTEXT_H_
#define TQ_KIT_GOTEXT_H_

#include <chrono>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace tq::kit {

// strconv.Quote: a double-quoted literal with Go escapes (\a \b \f \n \r \t \v \\ \", \xNN for
// bytes of invalid UTF-8, \uNNNN / \UNNNNNNNN for unprintable runes). This is the "%q" verb
// applied to a string.
std::string Quote(std::string_view s);

// Outside text (a server's names, values and error texts) made fit for one of the agent's own
// log lines: the control characters (C0, DEL, C1) and the line and paragraph separators U+2028,
// U+2029 are written as Quote writes them ("\n", "\x1b", "\u0085"), and so is every byte of
// invalid UTF-8 ("\xff"); everything else stays as it is, without quotes around it. No value
// can then end the line or start a new one. Backslashes are kept, so the result is for reading,
// not for unquoting.
std::string EscapeControls(std::string_view s);
// EscapeControls(s) appended to `out`; text that needs no escape is appended in one piece,
// after a scan that decodes only the bytes beyond ASCII.
void AppendEscapedControls(std::string& out, std::string_view s);

// time.Duration.String: "1h2m3.5s", "1.5s", "250ms", "1.5µs", "0s", "-2m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// strconv.FormatFloat(f, fmt, prec, bit_size) for fmt in 'e', 'E', 'f', 'g', 'G'; prec -1
// asks for the shortest text that reads back to the same value. bit_size is 64 or 32 (32 rounds
// f to a float first); any other size throws Panic, as Go panics. Other letters print as Go
// prints them, "%" and the letter, except Go's binary and hex forms 'b', 'x', 'X', which are not
// provided and throw Panic.
std::string FormatFloat(double f, char fmt, int prec, int bit_size = 64);

// fmt's "%v" (and "%g") of a float64, FormatFloat(f, 'g', -1): shortest digits, exponent form
// when the decimal exponent is below -4 or at least 6 ("1e+06", "123456", "0.0001", "1e-05",
// "NaN", "+Inf", "-Inf").
std::string FormatFloatV(double f);

// time.ParseDuration: signed sequence of decimal numbers with optional fraction and a unit
// ("ns", "us", "µs" U+00B5, "μs" U+03BC, "ms", "s", "m", "h"); "0" alone is allowed. Errors
// carry Go's texts ("time: invalid duration \"x\"", "time: missing unit in duration \"1\"",
// "time: unknown unit \"x\" in duration \"1x\"").
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// strings.TrimSpace: `s` without white space as Unicode defines it (in UTF-8: the ASCII blanks,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at either
// end.
std::string_view TrimSpace(std::string_view s);

}  // namespace tq::kit

#endif  // TQ_KIT_GOTEXT_H_
