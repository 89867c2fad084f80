// libFuzzer target of the command normaliser over raw BSON (as the sniffer hands commands over):
// the document is read, digested and rendered as sample text. Two bytes at the end of the input
// choose the levels, the legacy-find flag and the length limit. Checked: the digest respects the
// limit and its truncation flag, the same document digests the same twice, and a sample text ends
// with ')'. The input is copied into a heap block of exactly its size.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "query/bsonv/bson.h"
#include "query/parsebson/digestlevel.h"
#include "query/parsebson/parsebson.h"
#include "query/parsebson/stringer.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq;
  if (size < 2) return 0;
  const uint8_t levels = data[size - 2];
  const uint8_t limit_byte = data[size - 1];
  const size_t len = size - 2;
  auto copy = std::make_unique<uint8_t[]>(len == 0 ? 1 : len);
  if (len > 0) std::memcpy(copy.get(), data, len);

  bsonv::Document doc;
  if (!bsonv::FromBsonBytes(copy.get(), len, doc).ok()) {
    Check(doc.empty());
    return 0;
  }
  digestlevel::SetLevels(levels & 0x3, (levels >> 2) % 3);
  const bool legacy = (levels & 0x10) != 0;
  const int64_t limit = (limit_byte & 0x80) ? 65000 : limit_byte;

  auto twin = doc.Clone();
  Check(twin.ok());
  std::string buf;
  const parsebson::ParseResult r = parsebson::ParseBSON(doc, buf, legacy, limit);
  const size_t max = static_cast<size_t>(limit < 1 ? 1 : limit);
  Check(buf.size() <= max);
  Check(!r.truncated || buf.size() == max);
  Check(!buf.empty() || r.command.empty());  // (a blank command key digests to "(...)")
  Check(buf.empty() || r.truncated || buf.back() == ')');

  std::string again;
  const parsebson::ParseResult r2 = parsebson::ParseBSON(*twin, again, legacy, limit);
  Check(again == buf && r2.command == r.command && r2.truncated == r.truncated);

  parsebson::BsonStringer stringer(std::move(doc), (levels & 0x20) ? "coll" : "", legacy);
  const std::string text = stringer.String();
  Check(text.empty() || text.back() == ')');
  return 0;
}
