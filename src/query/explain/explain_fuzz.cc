// libFuzzer target of an explain reply as the explain stage reads it: the bytes are the reply
// document, read into an ordered document, its winning plan analysed, its parsed query turned
// into an index suggestion held against the collection's indexes (those the reply lists under
// "indexes", standing in for the listIndexes reply), and its plan written as JSON text with
// sorted keys. The input is copied into a heap block of exactly its size, so that the address
// sanitizer reports any read past it. Checked: the suggestion of the report is the parsed
// query's own, covered only when an index was listed or it is _id alone, and the no-index
// finding gives its two points.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/fuzz.h"
#include "query/bsonv/bson.h"
#include "query/bsonv/document.h"
#include "query/bsonv/write.h"
#include "query/explain/explain.h"
#include "query/explain/insights.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq;
  using bsonv::Element;
  using bsonv::Type;
  const tq::fuzz::ExactCopy input(data, size);
  bsonv::Document reply;
  if (!bsonv::FromBsonBytes(input.data(), input.size(), reply).ok()) return 0;

  const Element* qp = reply.Find("queryPlanner");
  if (qp != nullptr && qp->value.Is(Type::kDocument)) {
    const bsonv::Elements planner = qp->value.AsElements();
    if (const Element* wp = planner.Find("winningPlan");
        wp != nullptr && wp->value.Is(Type::kDocument)) {
      const explain::planInsights insights = explain::analyzePlan(wp->value.AsElements());
      tq::fuzz::Check(insights.getMetrics(0x0123456789abcdef).size() == (insights.noIndex ? 2 : 0));
      (void)bsonv::CompactJson(wp->value.AsElements(), bsonv::KeyOrder::kSorted);
    }
    if (const Element* parsed = planner.Find("parsedQuery"); parsed != nullptr) {
      const explain::IndexLister lister = [&reply] {
        std::vector<bsonv::Document> out;
        const Element* indexes = reply.Find("indexes");
        if (indexes == nullptr || !indexes->value.Is(Type::kArray)) return out;
        for (const Element& e : indexes->value.AsElements()) {
          if (!e.value.Is(Type::kDocument)) continue;
          bsonv::Document d;
          for (const Element& f : e.value.AsElements()) {
            if (!d.root().AppendCopy(f.key, f.value).ok()) break;
          }
          out.push_back(std::move(d));
        }
        return out;
      };
      const explain::IndexReport report = explain::getIndexes(parsed->value, lister);
      const std::optional<std::vector<std::string>> fields = explain::getPlanIndex(parsed->value);
      tq::fuzz::Check(report.suggested == fields.value_or(std::vector<std::string>{}));
      tq::fuzz::Check(!report.covered || report.listed ||
                      report.suggested == std::vector<std::string>{"_id"});
    }
  }
  (void)bsonv::CompactJson(reply.root(), bsonv::KeyOrder::kSorted);
  return 0;
}
