// The relaxed JSON notation in which servers before 4.4 write commands into their text log, read
// into ordered documents.
//
//   { find: "users", filter: { age: { $gt: 30 }, "a.b": 'x' }, lsid: { id: 0 }, $db: "test" }
//
// Accepted:
//   - keys quoted with " or ', or unquoted: any run of bytes other than blanks, quotes, ':',
//     ',' and brackets (so $or, a.b.c, 0, x-y);
//   - texts in double or single quotes with the JSON escapes, \' and \/ (another escaped
//     character stands for itself);
//   - numbers: an integer that fits in 64 bits signed is an int64, any other number a double
//     (1.0, -0.0, 1e+20, .5, 99999999999999999999); inf, -inf, nan, Infinity, -Infinity, NaN;
//     a number beyond the range of a double is an error;
//   - true, false, null, undefined, MinKey, MaxKey;
//   - constructors, each optionally preceded by "new ":
//       ObjectId("<24 hex>")              Timestamp(<t>, <i>) and the older Timestamp <ms>|<i>
//       Date(<ms>|"<ISO-8601>")          ISODate("<ISO-8601>")
//       NumberLong(<n>|"<n>")             NumberInt(<n>|"<n>")
//       NumberDecimal("<decimal>"|<n>)    DBRef("<collection>", <id>[, "<database>"])
//       BinData(<subtype>) (as the log cleanup leaves it), BinData(<subtype>, <hex digits>) as
//       the server writes it, BinData(<subtype>, "<base64>")    UUID("<hex, dashes allowed>")
//   - regular expressions /<pattern>/<flags>;
//   - keyed extended JSON read as the typed value it stands for: {$oid: ...}, {$date: <ms>,
//     "<ISO-8601>" or {$numberLong: ...}}, {$numberLong: ...}, {$numberInt: ...},
//     {$numberDouble: ...}, {$numberDecimal: ...}, {$binary: "<base64>", $type: "<hex>"} and
//     {$binary: {base64: ..., subType: ...}}, {$timestamp: {t: ..., i: ...}}, {$minKey: 1},
//     {$maxKey: 1}, {$undefined: true}. A document that only looks like one of these (another
//     member, a value of the wrong kind) stays a document; {$regex: ..., $options: ...} stays a
//     document too, since queries use it as an operator.
// Members and items are separated by commas; blanks, tabs and line breaks may stand between
// tokens. The server writes "{...}" for a command too large to log: "..." as the whole contents
// of a document or array reads as empty. Text that is not valid UTF-8 has each bad byte replaced by
// U+FFFD. Nesting deeper than bsonv::kMaxDepth (the outer document counting as 1) is an error, as
// is anything else: the error names what was wrong and the byte offset where it was found.
//
// Thread-safety: the functions share no state.
#ifndef TQ_QUERY_SLOWLOG_SHELL_READER_H_
#define TQ_QUERY_SLOWLOG_SHELL_READER_H_

#include <string_view>

#include "kit/error.h"
#include "query/bsonv/document.h"

namespace tq::shell {

// Reads one document (blanks around it allowed) into `out`, which is cleared first. On error
// `out` is left empty.
kit::Status Read(std::string_view text, bsonv::Document& out);
kit::Result<bsonv::Document> Read(std::string_view text);

}  // namespace tq::shell

#endif  // TQ_QUERY_SLOWLOG_SHELL_READER_H_
