// The sample text of a MongoDB command, rendered on demand from its document: the command as
// written, with its values, in the form
//
//   users.find({"filter":[{"age":[{"$gt":30}]}]},{"limit":10})
//
// (collection and '.', the command key, '(', each remaining element as a one-member JSON
// object in the legacy forms of bsonv/write.h, joined by ',', ')'). The renderer sees the
// document as ParseBSON left it (unwrapped, sorted, without a getMore's collection element).
//
// Credentials never reach a sample text: the password of createUser and updateUser ("pwd"), the
// payload of saslStart, saslContinue and copydbsaslstart and the key of authenticate are written
// as "****" unless the server already wrote its own placeholder ("xxx") there.
//
// Not thread-safe: `String` changes the document (it drops the command element and applies the
// command's collection extractor), so it runs at most once, as the query event guarantees.
#ifndef TQ_QUERY_PARSEBSON_STRINGER_H_
#define TQ_QUERY_PARSEBSON_STRINGER_H_

#include <string>

#include "query/bsonv/document.h"
#include "query/queryevent/event.h"

namespace tq::parsebson {

class BsonStringer : public query::TextRenderer {
 public:
  BsonStringer() = default;
  BsonStringer(bsonv::Document doc, std::string collection, bool find)
      : BsonD(std::move(doc)), Collection(std::move(collection)), Find(find) {}

  bsonv::Document BsonD;   // the command, or the filter of a legacy find
  std::string Collection;  // put in front with '.', may be empty
  bool Find = false;       // BsonD is the filter of a legacy find

  // The sample text; empty when the document is empty or cannot be rendered (a rendering error
  // is logged at WARN as "MarshalJSON failed: <error>").
  std::string String() override;
};

}  // namespace tq::parsebson

#endif  // TQ_QUERY_PARSEBSON_STRINGER_H_
