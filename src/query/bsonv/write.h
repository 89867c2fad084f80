// JSON texts of ordered documents.
//
// Two forms:
//   - compact JSON (plans, debugging): documents as objects with their keys in document order
//     or sorted by bytes (a stable sort: repeated keys keep their order), arrays as arrays;
//   - the legacy form of sample texts: a document is an array of one-member objects
//     [{"k1":v1},{"k2":v2}], so that order and repeated keys survive any JSON reader; an array
//     is an array of its items.
// In both, texts and doubles are written by the kit's JSON writer (Go's escapes; 30.0 is 30)
// and the other BSON values in their legacy extended-JSON forms:
//   int32                {decimal}
//   int64                legacy: {"$numberLong":N} up to 2^53, {"$numberLong":"N"} above;
//                        compact: the decimal number
//   object id            {"$oid":"<24 lower-case hex digits>"}
//   date                 {"$date":"2019-03-19T12:53:20.01Z"} (UTC; 1 to 3 fraction digits, none
//                        when the milliseconds are 0)
//   binary               {"$binary":"<base64>","$type":"0x<hex subtype>"}, subtypes 0 and 2 both
//                        "0x0"
//   timestamp            {"$timestamp":{"t":T,"i":I}}
//   regex                {"$regex":"<pattern>","$options":"<options>"}
//   min key, max key     {"$minKey":1}, {"$maxKey":1}
//   undefined            {"$undefined":true}
//   decimal128           {"$numberDecimal":"<text>"}
//   symbol               {"$symbol":"<text>"}
//   code                 {"$code":"<text>"}, with scope {"$code":"<text>","$scope":<document>}
//   DBPointer            {"$ref":"<collection>","$id":{"$oid":"<hex>"}}
// A double that is NaN or infinite has no JSON form: the text is an error ("json: unsupported
// value: NaN"), as is nesting deeper than kMaxDepth. On error `out` holds a partial text.
//
// Thread-safe: the functions share no state.
#ifndef TQ_QUERY_BSONV_WRITE_H_
#define TQ_QUERY_BSONV_WRITE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "query/bsonv/document.h"

namespace tq::bsonv {

enum class KeyOrder { kAsGiven, kSorted };

// Compact JSON of a document (an array's view writes a JSON array).
kit::Status AppendCompactJson(std::string& out, const Elements& doc,
                              KeyOrder order = KeyOrder::kAsGiven);
kit::Result<std::string> CompactJson(const Elements& doc, KeyOrder order = KeyOrder::kAsGiven);

// Legacy form of one value.
kit::Status AppendLegacyJson(std::string& out, const Value& v);
// Legacy form of one element: {"key":value}.
kit::Status AppendLegacyElement(std::string& out, std::string_view key, const Value& v);

// The date text of milliseconds since the epoch, as above, without quotes.
void AppendDate(std::string& out, int64_t ms);

// The text of a decimal128 as the server writes it ("1.5", "1E+3", "-0.00", "NaN", ...).
void AppendDecimal128(std::string& out, const Decimal128& d);

// A one-line text of a document for log lines: its compact JSON, or "<...: error>" when it has
// none.
std::string DebugString(const Elements& doc);

}  // namespace tq::bsonv

#endif  // TQ_QUERY_BSONV_WRITE_H_
