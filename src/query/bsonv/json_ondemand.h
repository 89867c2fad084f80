// For readers that already walk a JSON text with simdjson's on-demand parser (the server-log
// line reader): converts the object at hand into an ordered document in the same pass, with the
// rules of json.h. This header includes simdjson; include it only where the parser is used.
#ifndef TQ_QUERY_BSONV_JSON_ONDEMAND_H_
#define TQ_QUERY_BSONV_JSON_ONDEMAND_H_

#include "kit/error.h"
#include "query/bsonv/document.h"
#include "query/bsonv/simdjson_include.h"

namespace tq::bsonv {

// Appends the members of `object` to `into` in written order. On error `into` may hold the
// members read so far; the caller drops the document.
kit::Status AppendJsonObject(simdjson::ondemand::object object, Elements into);

// Appends `value` under `key` to `into`, a top-level document, as AppendJsonObject appends a
// member: for readers that walk an object's members themselves and leave some out.
kit::Status AppendJsonMember(simdjson::ondemand::value value, std::string_view key, Elements into);

// Reads the JSON value `value` (which must be an object) into `out`, cleared first.
kit::Status FromJsonValue(simdjson::ondemand::value value, Document& out);

}  // namespace tq::bsonv

#endif  // TQ_QUERY_BSONV_JSON_ONDEMAND_H_
