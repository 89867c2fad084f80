// libFuzzer target of the JSON reader: any input is read without a crash, and a document read
// survives its writers: BSON bytes read back to an equal document, and the compact JSON text
// reads back to a document whose text is stable from then on. The input is copied into a heap
// block of exactly its size so that the address sanitizer reports any read past it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "query/bsonv/bson.h"
#include "query/bsonv/json.h"
#include "query/bsonv/write.h"

namespace tq::bsonv {
namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace
}  // namespace tq::bsonv

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::bsonv;
  static JsonReader reader;
  static Document doc;
  auto copy = std::make_unique<char[]>(size);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::string_view input(copy.get(), size);
  if (!reader.Read(input, doc).ok()) {
    Check(doc.empty());
    return 0;
  }

  std::string bytes;
  // Only a key holding a NUL byte (written \u0000) has no BSON form.
  const tq::kit::Status written = AppendBsonBytes(doc, bytes);
  Check(written.ok() || written.error().text() == "cannot write BSON: a key holds a NUL byte");
  if (written.ok()) {
    Document back;
    Check(FromBsonBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), back).ok());
    Check(Equal(doc, back));
  }

  std::string legacy;
  for (const Element& e : doc) Check(AppendLegacyElement(legacy, e.key, e.value).ok());

  auto text = CompactJson(doc);
  Check(text.ok());
  Document second;
  Check(reader.Read(*text, second).ok());
  auto second_text = CompactJson(second);
  Check(second_text.ok());
  Document third;
  Check(reader.Read(*second_text, third).ok());
  auto third_text = CompactJson(third);
  Check(third_text.ok() && *third_text == *second_text);
  return 0;
}
