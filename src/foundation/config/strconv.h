// Number and boolean parsing with the syntax of the agent family's option texts (Go's strconv
// with base prefixes), failing with the option errors "parse error" and "value out of range".
//
// Integers: an optional sign (signed only), then decimal digits, or digits after a base prefix
// "0x"/"0X", "0b"/"0B", "0o"/"0O", or a bare leading "0" (octal); single "_" between digits and
// after a base prefix. Floats: decimal or hexadecimal ("0x1.8p3", exponent required) literals
// with optional "_" separators, "Inf"/"Infinity" in any case with an optional sign, "NaN" in any
// case. Booleans: "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false",
// "False". Surrounding blanks are never accepted.
#ifndef TQ_FOUNDATION_CONFIG_STRCONV_H_
#define TQ_FOUNDATION_CONFIG_STRCONV_H_

#include <cstdint>
#include <string_view>

#include "kit/error.h"

namespace tq::config {

inline constexpr std::string_view kParseError = "parse error";
inline constexpr std::string_view kRangeError = "value out of range";

kit::Result<bool> ParseBool(std::string_view s);
kit::Result<int64_t> ParseInt(std::string_view s);
kit::Result<uint64_t> ParseUint(std::string_view s);
kit::Result<double> ParseFloat(std::string_view s);

}  // namespace tq::config

#endif  // TQ_FOUNDATION_CONFIG_STRCONV_H_
