// libFuzzer target over both log-line parsers. The input is split into lines; every line goes
// through one parser, tracker and LastSeen, as the server-log source feeds them. Every input is
// copied into heap blocks of exactly its lines' sizes, so that the address sanitizer reports any
// read past a line. A line either gives an event that is new, has a time-stamp text and a query
// id made from its digest, or gives none; the same lines read again in a second batch, in the
// reverse order, are all old; nothing throws. A second parser reads the same lines where they
// stand, each in a block of exactly the line and kLineSlack bytes of other text after it, and gives
// the same results.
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
  std::vector<std::unique_ptr<char[]>> blocks, slack_blocks;
  std::vector<std::string_view> lines, slack_lines;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const size_t n = end - start;
    blocks.emplace_back(new char[n == 0 ? 1 : n]);
    if (n > 0) std::memcpy(blocks.back().get(), input.data() + start, n);
    lines.emplace_back(blocks.back().get(), n);
    slack_blocks.emplace_back(new char[n + slowlog::kLineSlack]);
    if (n > 0) std::memcpy(slack_blocks.back().get(), input.data() + start, n);
    for (size_t i = 0; i < slowlog::kLineSlack; ++i)
      slack_blocks.back()[n + i] = "\"\\}]:,0{"[i % 8];
    slack_lines.emplace_back(slack_blocks.back().get(), n);
    start = end + 1;
  }

  connection::Tracker tracker(64);
  slowlog::Counters counters;
  slowlog::LineParser parser(tracker, counters);
  slowlog::LastSeen seen;
  connection::Tracker slack_tracker(64);
  slowlog::Counters slack_counters;
  slowlog::LineParser slack_parser(slack_tracker, slack_counters);
  slowlog::LastSeen slack_seen;
  seen.BeginBatch();
  slack_seen.BeginBatch();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const slowlog::LineResult r = parser.ParseLogLine(line, seen);
    const slowlog::LineResult s = slack_parser.ParseLogLine(
        slack_lines[i], slack_seen, slack_lines[i].size() + slowlog::kLineSlack);
    Check(r.is_new == s.is_new && r.time_stamp.view() == s.time_stamp.view());
    Check((r.event == nullptr) == (s.event == nullptr));
    if (r.event != nullptr && s.event != nullptr) {
      Check(r.event->Qdigest == s.event->Qdigest && r.event->Qtext == s.event->Qtext);
      Check(r.event->Qduration == s.event->Qduration && r.event->QappName == s.event->QappName);
      Check(r.event->QrowsExamined == s.event->QrowsExamined &&
            r.event->QrowsSent == s.event->QrowsSent && r.event->Quser == s.event->Quser);
    }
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
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const slowlog::LineResult r = parser.ParseLogLine(*it, seen);
    Check(!r.is_new);
    Check(r.event == nullptr);
  }
  Check(tracker.Len() <= 64);
  return 0;
}
