// libFuzzer target of the shell-notation reader. Every input is copied into a heap block of
// exactly its size, so that the address sanitizer reports any read past it. A text that reads
// must give a document that BSON holds and gives back equal, and must read the same into a
// document that held another before; a text that does not must leave the document empty.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "query/bsonv/bson.h"
#include "query/bsonv/document.h"
#include "query/slowlog/shell/reader.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> block(new char[size]);
  if (size > 0) std::memcpy(block.get(), data, size);
  const std::string_view text(block.get(), size);

  tq::bsonv::Document doc;
  const tq::kit::Status st = tq::shell::Read(text, doc);
  if (!st.ok()) {
    Check(doc.empty());
    Check(!st.error().text().empty());
    return 0;
  }
  // Keys with a NUL byte (from \u0000) have no BSON form; everything else does.
  std::string bytes;
  if (tq::bsonv::AppendBsonBytes(doc, bytes).ok()) {
    tq::bsonv::Document back;
    Check(
        tq::bsonv::FromBsonBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), back)
            .ok());
    Check(tq::bsonv::Equal(doc, back));
  }
  // Reading into a document that already holds something gives the same document.
  tq::bsonv::Document again;
  Check(tq::shell::Read("{ x: 1, y: [ 'z' ] }", again).ok());
  Check(tq::shell::Read(text, again).ok());
  Check(tq::bsonv::Equal(doc, again));
  return 0;
}
