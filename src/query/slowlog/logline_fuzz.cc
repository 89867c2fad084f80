// libFuzzer target over both log-line parsers. The input is split into lines; every line goes
// through one parser, tracker and LastSeen, as the server-log source feeds them. Every input is
// copied into heap blocks of exactly its lines' sizes, so that the address sanitizer reports any
// read past a line. A line either gives an event that is new, has a time-stamp text and a query
// id made from its digest, or gives none; the same lines read again in a second batch are all
// old; nothing throws.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/ident/ident.h"
#include "query/connection/tracker.h"
#include "query/parsebson/digestlevel.h"
#include "query/slowlog/logline.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq;
  digestlevel::SetLevels(digestlevel::kSortEverything, digestlevel::kStripAggressive);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::unique_ptr<char[]>> blocks;
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const size_t n = end - start;
    blocks.emplace_back(new char[n == 0 ? 1 : n]);
    if (n > 0) std::memcpy(blocks.back().get(), input.data() + start, n);
    lines.emplace_back(blocks.back().get(), n);
    start = end + 1;
  }

  connection::Tracker tracker(64);
  slowlog::Counters counters;
  slowlog::LineParser parser(tracker, counters);
  slowlog::LastSeen seen;
  seen.BeginBatch();
  for (std::string_view line : lines) {
    const slowlog::LineResult r = parser.ParseLogLine(line, seen);
    if (r.event != nullptr) {
      Check(r.is_new);
      Check(!r.time_stamp.empty());
      Check(!r.event->Qdigest.empty());
      Check(r.event->Qid == ident::IDFromString(r.event->Qdigest));
      Check(r.event->Qduration.count() >= 1000);
    }
    if (!r.is_new) Check(r.time_stamp.empty());
  }
  seen.BeginBatch();
  for (std::string_view line : lines) {
    const slowlog::LineResult r = parser.ParseLogLine(line, seen);
    Check(!r.is_new);
    Check(r.event == nullptr);
  }
  Check(tracker.Len() <= 64);
  return 0;
}
