// Ordered documents to and from the driver's BSON documents (bson_t), for the profiler and the
// process list (which read documents through the driver) and for commands sent through it.
//
// Thread-safe: the functions share no state.
#ifndef TQ_QUERY_BSONV_DRIVER_H_
#define TQ_QUERY_BSONV_DRIVER_H_

#include <bson/bson.h>

#include <string>

#include "kit/error.h"
#include "mongo/cmd/document.h"
#include "query/bsonv/bson.h"
#include "query/bsonv/document.h"

namespace tq::bsonv {

// `doc` as an ordered document, into `out` (cleared first, its arena reused). An absent input
// is the error "Nil input MongoBson"; otherwise as FromBsonBytes.
inline kit::Status FromBson(const bson_t* doc, Document& out) {
  if (doc == nullptr) {
    out.Clear();
    return kit::Error("Nil input MongoBson");
  }
  return FromBsonBytes(bson_get_data(doc), doc->len, out);
}

// The document a driver read, as a new ordered document.
inline kit::Result<Document> MongoBsonToMgoBson(const bson_t* doc) {
  Document out;
  if (kit::Status s = FromBson(doc, out); !s.ok()) return s.error();
  return out;
}

// A BSON document holding `doc`, as the command connector sends it.
inline kit::Result<cmd::Document> ToBson(const Elements& doc) {
  std::string bytes;
  if (kit::Status s = AppendBsonBytes(doc, bytes); !s.ok()) return s.error();
  bson_t view;
  if (!bson_init_static(&view, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {
    return kit::Error("cannot write BSON: invalid document");
  }
  return cmd::Document::CopyOf(&view);
}

}  // namespace tq::bsonv

#endif  // TQ_QUERY_BSONV_DRIVER_H_
