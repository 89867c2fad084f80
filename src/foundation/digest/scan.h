// Byte classes and the scanners of the digester: block comments (with their tags and the
// comment collector), tag normalisation, string literals, numbers and quoted names.
//
// Every scanner takes the text it may read as a view that ends at the scan limit and never reads
// outside it; a comment, literal or name that does not close runs to the end of that view.
#ifndef TQ_FOUNDATION_DIGEST_SCAN_H_
#define TQ_FOUNDATION_DIGEST_SCAN_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/digest/digest.h"
#include "foundation/digest/settings.h"

namespace tq::digest {

// Byte classes; bytes above 0x7F are in no class except 0xA0, which is blank.
enum ByteClass : uint16_t {
  kBlank = 1 << 0,      // 0x00-0x20 and 0xA0
  kWord = 1 << 1,       // 0-9 A-Z a-z _
  kAlnum = 1 << 2,      // 0-9 A-Z a-z
  kLetter = 1 << 3,     // A-Z a-z
  kUpper = 1 << 4,      // A-Z
  kLower = 1 << 5,      // a-z
  kDigit = 1 << 6,      // 0-9
  kHex = 1 << 7,        // 0-9 A-F a-f
  kHexLetter = 1 << 8,  // A-F a-f
  kSign = 1 << 9,       // + -
};

inline constexpr std::array<uint16_t, 256> kByteClass = [] {
  std::array<uint16_t, 256> t{};
  for (int c = 0; c <= 0x20; ++c) t[c] |= kBlank;
  t[0xA0] |= kBlank;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kWord | kAlnum | kDigit | kHex;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kWord | kAlnum | kLetter | kUpper;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kWord | kAlnum | kLetter | kLower;
  for (int c = 'A'; c <= 'F'; ++c) t[c] |= kHex | kHexLetter;
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= kHex | kHexLetter;
  t['_'] |= kWord;
  t['+'] |= kSign;
  t['-'] |= kSign;
  return t;
}();

inline bool Is(char c, uint16_t cls) { return (kByteClass[static_cast<uint8_t>(c)] & cls) != 0; }
inline char Lower(char c) { return Is(c, kUpper) ? static_cast<char>(c + ('a' - 'A')) : c; }
// Case-insensitive (ASCII) comparison of two texts of the same length.
bool EqualFold(std::string_view a, std::string_view b);

// Result of `skipDashStarComment`.
struct CommentScan {
  size_t length = 0;          // the comment and the blanks after it
  bool blanks_after = false;  // whether any blank followed "*/"
};

// Measures the block comment at the front of `t` (which begins with "/*"), appends the tags it
// holds to `tags` (name/value delimiter `delim`, tag separator `sep`; `DigestTrimTagNames` and
// `DigestTrimTagValues` of `flags` choose the number-cutting mode) and, with
// `DigestCollectComments`, appends its body to `collector`. An unterminated comment runs to the
// end of `t`; it is collected, but no tags are taken from it.
CommentScan skipDashStarComment(std::string_view t, std::vector<Tag>& tags, char delim, char sep,
                                uint32_t flags, std::string& collector, const Settings& s);

// Result of `skipWordPlus`.
struct WordPlus {
  size_t length = 0;
  ptrdiff_t first_digit = -1;  // position of the first digit, -1 if none
  ptrdiff_t hex_start = -1;    // start of the run of hexadecimal characters that reaches the
                               // word's end, -1 if the word does not end in one
};

// Scans the word at the front of `s` (letters, digits, "_", ":" and "="), rewriting ":" and "="
// to "_" and letters to lower case.
WordPlus skipWordPlus(std::span<char> s);

// Normalises a tag name or value in place and returns its normalised front part (possibly
// empty). Normal mode keeps lower-case letters, digits and "_", lowers upper-case letters and
// turns every run of other bytes into one "_" (none at the start). Number-cutting mode keeps the
// word before its first number or trailing hexadecimal run, marked by a final "_".
std::string_view digestValue(std::span<char> s, bool number_cutting);

// Length of the quoted literal at the front of `t` (byte 0 is the opening quote): the position
// just after its closing quote, or the length of `t` when it does not close. An odd number of
// backslashes escapes a quote; with `doubling`, '' inside a '-quoted literal is part of it;
// literals separated only by blanks count as one, and one that continues with `alt` (when not 0)
// swaps the two quote bytes.
size_t skipStringliteral(std::string_view t, char quote, char alt, bool doubling);

// Length of the numeric literal at the front of `t` (optional sign, decimal with fraction and
// exponent, or 0x/0b with hexadecimal digits), 0 when none starts there. `digest` is the digest
// written so far: a "." at position 0 is not a number after "?" or a word byte.
size_t skipNumberLiteral(std::string_view t, std::string_view digest);

// Appends to `out` the number run of a word or quoted name that starts at `in[*i]` and advances
// `*i` past it: a run of digits (with `decimal`) or of hexadecimal digits becomes one "?". In
// hexadecimal mode, trailing hexadecimal characters or "?" already written after `floor` are
// taken back first when the run is longer than one byte, when there are two or more of them, or
// when the one is a "?".
void WriteNumberRun(std::string_view in, size_t* i, std::string& out, size_t floor, bool decimal);

// Whether a "_" at in[i-1] makes the hexadecimal letters at in[i] the start of a number run:
// a run of hexadecimal letters followed by a digit.
bool HexRunAfterUnderscore(std::string_view in, size_t i);

// At in[*i]: when a name prefix of the settings matches case-insensitively and ends within
// `limit`, writes it as stored, skips the word bytes after it (and "$" after the first), writes
// "?" if any were skipped, advances `*i` and returns true.
bool CopyNamePrefix(std::string_view in, size_t* i, size_t limit, std::string& out,
                    const Settings& s);

// Result of `copyObjectName`.
struct NameCopy {
  size_t read = 0;     // bytes of the input taken by the name, quotes included
  size_t written = 0;  // bytes appended to the digest
};

// Writes the quoted name at the front of `in` (opening quote "`", '"' or "[") to the end of
// `out` in digested form: names in lower case, number runs as "?", protected parts and name
// prefixes as the settings say. When more was written than `remaining_budget`, only the opening
// quote (or the protected part) is kept.
NameCopy copyObjectName(std::string_view in, std::string& out, int64_t remaining_budget,
                        bool decimal_names, const Settings& s);

// The trigger fold: blanks become " ", upper-case letters lower case, runs of blanks collapse to
// one blank. Rewrites `text` in place and returns the folded length.
size_t TriggerFold(std::span<char> text);

// Cuts `digest` after the earliest stop-word: for each stop-word in order, its first occurrence
// moves the cut to its end when it starts before the current cut. Returns the new length.
size_t StopwordCut(std::string_view digest, const std::vector<std::string>& stopwords);

}  // namespace tq::digest

#endif  // TQ_FOUNDATION_DIGEST_SCAN_H_
