// SQL digester: turns the text of one SQL statement into its digest, a normalised form in which
// literals become "?", names are folded to lower case, blanks are folded, comments are removed
// and, on request, column lists, conditions and table lists are replaced by short markers. The
// same pass takes name/value tags out of block comments and can hand back the text of all block
// comments.
//
// The digester works on bytes: any input (unterminated strings and comments, invalid UTF-8, NUL
// bytes) is accepted, and nothing is read or written outside the buffer handed to `Digest`.
//
// Settings are process-wide. They are written once at start-up, before the first `Digest` call,
// and read without a lock afterwards; only the two tag-name sets have a lock of their own, so
// `Digest` may run on several threads at once.
#ifndef TQ_FOUNDATION_DIGEST_DIGEST_H_
#define TQ_FOUNDATION_DIGEST_DIGEST_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/config/value.h"
#include "kit/error.h"

namespace tq::digest {

// One name/value pair taken from a query comment. Neither field is ever empty.
struct Tag {
  std::string Name;
  std::string Value;

  friend bool operator==(const Tag&, const Tag&) = default;
  friend auto operator<=>(const Tag&, const Tag&) = default;
};

// Flag word of `Digest`. Bits 0x1, 0x80000 and all bits above 0x400000 have no effect.
inline constexpr uint32_t DigestMySQLSyntax = 0x2;
inline constexpr uint32_t DigestPostgresSyntax = 0x4;
inline constexpr uint32_t DigestBracketNames = 0x8;
inline constexpr uint32_t DigestAnsiQuotes = 0x10;
inline constexpr uint32_t DigestStripSelectColumns = 0x20;
inline constexpr uint32_t DigestStripSelectColumnsIfLong = 0x40;
inline constexpr uint32_t DigestStripUpdateColumns = 0x80;
inline constexpr uint32_t DigestStripUpdateColumnsIfLong = 0x100;
inline constexpr uint32_t DigestStripInsertColumns = 0x200;
inline constexpr uint32_t DigestTrimTagNames = 0x400;
inline constexpr uint32_t DigestTrimTagValues = 0x800;
inline constexpr uint32_t DigestCollectComments = 0x1000;
inline constexpr uint32_t DigestAllNulls = 0x2000;
inline constexpr uint32_t DigestBareParameters = 0x4000;
inline constexpr uint32_t DigestDecimalNames = 0x8000;
inline constexpr uint32_t DigestNoLimit = 0x10000;
inline constexpr uint32_t DigestFirstStatement = 0x20000;
inline constexpr uint32_t DigestStripTables = 0x40000;
inline constexpr uint32_t DigestStripConditions = 0x100000;
inline constexpr uint32_t DigestStripConditionsIfLong = 0x200000;
inline constexpr uint32_t DigestCollapseCase = 0x400000;

// Default of the maximum digest length.
inline constexpr int64_t kDefaultMaxDigestLen = 2147483583;

// What one `Digest` call hands back.
struct DigestResult {
  // The digest; it aliases the front of the buffer given to `Digest`.
  std::string_view digest;
  // The statement's verb ("select", "insert", ...), empty when there is none.
  std::string verb;
  // Comment tags in order of appearance.
  std::vector<Tag> tags;
  // With `DigestCollectComments`: "/* " + the body of every block comment, each followed by
  // one blank unless it already ends with one, + "*/". Empty when there was no comment (and
  // always without that flag).
  std::string comments;
  // The statement exceeded the length budget, or only its first statement was digested, or
  // the digest was cut to the output limit.
  bool truncated = false;
};

// Digests `query` in place: the buffer is rewritten and the digest is its front part, so a
// caller that still needs the statement afterwards passes a copy. `delimiters`, when its first
// element has exactly two bytes, replaces the package's tag delimiters for this call (byte 0
// separates a tag name from its value, byte 1 separates tags). Never fails.
//
// Only block comments that start at least 3 bytes before the budget are scanned and collected;
// one that closes only beyond the budget + 63 bytes counts as unterminated. Subqueries nest up
// to 64 deep; a deeper "(select" is digested as part of the enclosing statement. With
// `DigestFirstStatement`, up to 64 statements after the first are scanned for tags and comments.
DigestResult Digest(std::span<char> query, uint32_t flags,
                    std::span<const std::string> delimiters = {});

// The verb of an already digested text: the first run of lower-case letters and "_" after
// blanks, "(" and "/*!...*/" sections; empty when there is none or when the run is ended by a
// byte above "~".
std::string GetVerb(std::string_view text);

// Tag names dropped while the allowed set is empty. Replaces the whole set by the non-empty
// names of the list, stored byte for byte.
void SetDenylistedTags(const std::vector<std::string>& names);

// When not empty, only these tag names are kept (the denied set is then not consulted).
// Replaces the whole set by the non-empty names of the list, stored byte for byte.
void SetAllowlistedTags(const std::vector<std::string>& names);

// Words after whose first occurrence the digest is cut (byte for byte, case-sensitive, so
// upper-case words never match a digest). An empty word is stored too and empties every digest.
void SetStopwords(const std::vector<std::string>& words);

// Sets the column expression of each verb of `verbs` ("insert", "select", "update"; an empty
// list means all three in that order): a non-empty expression is compiled and stored, an empty
// one clears the slot. Fails with "unsupported verb: <verb>" for any other verb, or with the
// compiler's message (clearing that verb's slot); verbs before the failing one keep their new
// setting.
kit::Status SetColumnStripRegexp(std::string_view expr, const std::vector<std::string>& verbs);

// Names that begin with a match of `expr` keep the matched part verbatim; "*" keeps every name
// verbatim; "" turns both off. A compile error is returned and leaves no expression.
kit::Status SetPreserveLiteralRegexp(std::string_view expr);

// The output budget of a digest in bytes (the input is read up to 63 bytes beyond it).
void SetMaxDigestLen(int64_t n);
int64_t MaxDigestLen();

// Option value of `tag-delimiters`: always exactly two bytes, name/value delimiter first, tag
// separator second.
class delimitersFlag : public config::Value {
 public:
  delimitersFlag() = default;

  // A text of more than two bytes fails with "too many delimiters provided" and leaves the value
  // unchanged; a shorter one is padded on the right with blanks.
  kit::Status Set(std::string_view text) override;
  std::string String() const override { return std::string(value_, 2); }

  char NameValue() const { return value_[0]; }
  char Separator() const { return value_[1]; }

 private:
  char value_[2] = {'=', ' '};
};

// The package's tag delimiters ("= " by default), bound to option `tag-delimiters` at start-up.
delimitersFlag& TagDelimiters();

}  // namespace tq::digest

template <>
struct std::hash<tq::digest::Tag> {
  size_t operator()(const tq::digest::Tag& t) const noexcept {
    size_t h = std::hash<std::string>()(t.Name);
    return h ^ (std::hash<std::string>()(t.Value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

#endif  // TQ_FOUNDATION_DIGEST_DIGEST_H_
