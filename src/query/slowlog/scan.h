// Reading a text against a fixed pattern with word placeholders, as server log messages are
// read ("Successfully authenticated as principal %s on %s").
//
// Thread-safety: a pure function.
#ifndef TQ_QUERY_SLOWLOG_SCAN_H_
#define TQ_QUERY_SLOWLOG_SCAN_H_

#include <optional>
#include <string_view>
#include <vector>

namespace tq::slowlog {

// Matches the start of `text` against `pattern`. The pattern is literal text in which a run of
// blanks matches one or more blanks (space or tab) and each "%s" reads one word: one or more
// characters up to the next white space or the end. Text after what the pattern matched is
// allowed. Returns the words in order (views into `text`), or nothing when the text does not
// match.
std::optional<std::vector<std::string_view>> ScanWords(std::string_view text,
                                                       std::string_view pattern);

}  // namespace tq::slowlog

#endif  // TQ_QUERY_SLOWLOG_SCAN_H_
