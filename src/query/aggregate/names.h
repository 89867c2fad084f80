// Query metric names: the running statistics of one query family (`familyStats`), the latency
// band counters (`histogram`) and the rules that turn both into metric points on each flush of
// the query aggregation.
//
//   familyStats f;                       // counters 0, a quantile stream for the 0.99 quantile
//   f.Count = 2; f.Duration = 5'000'000;
//   addSpecimens("host.dbs.orders", false, f, sample, "mongo");   // host.dbs.orders.tput, ...
//                                        // and f is reset
//
// Every point written here has kind 'c' (an increment over the interval since the previous
// flush). Plain values owned by the aggregation task; nothing here locks.
#ifndef TQ_QUERY_AGGREGATE_NAMES_H_
#define TQ_QUERY_AGGREGATE_NAMES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/digest/digest.h"
#include "foundation/stats/quantile.h"
#include "foundation/telemetry/sample.h"

namespace tq::aggregate {

// The quantile that ".p99_latency_us" reports.
inline constexpr double kLatencyQuantile = 0.99;

// How often one error code was seen in the interval.
struct errorStat {
  std::string code;  // the scrubbed error text
  uint32_t count = 0;
};

// The running statistics of one family since its last reset.
struct familyStats {
  uint64_t Count = 0;    // counted events
  int64_t Duration = 0;  // nanoseconds, sum over the counted events
  int64_t LockTime = 0;  // nanoseconds, sum over the counted events
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t ExaminedRows = 0;
  uint64_t SentRows = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  uint64_t RequestLen = 0;        // never added to by the aggregation
  std::vector<errorStat> Errors;  // in order of first appearance
  // Latencies in nanoseconds. The stream's buffer grows on demand, so a family with a few
  // events stays small.
  quantile::Stream Quantiles = quantile::NewTargeted({kLatencyQuantile});
  // Kept by the aggregation: the family is on its list of families to write at the next flush.
  bool listed = false;

  // Adds one to the count of `code`, appending it when new.
  void AddError(std::string_view code);

  // Counters to 0, Errors and Quantiles emptied (their storage kept).
  void reset();
};

// Families keyed by text (database, user, verb, caller), looked up by any string view.
using TextFamilies =
    std::unordered_map<std::string, familyStats, telemetry::NameHash, std::equal_to<>>;

// A tag pair as views, to look tag families up without building a digest::Tag.
struct TagRef {
  std::string_view Name;
  std::string_view Value;
};
struct TagHash {
  using is_transparent = void;
  size_t operator()(TagRef t) const;
  size_t operator()(const digest::Tag& t) const { return (*this)(TagRef{t.Name, t.Value}); }
};
struct TagEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::string_view(a.Name) == std::string_view(b.Name) &&
           std::string_view(a.Value) == std::string_view(b.Value);
  }
};
// Tag families: one per (scrubbed tag name, scrubbed tag value).
using TagFamilies = std::unordered_map<digest::Tag, familyStats, TagHash, TagEq>;

// Writes the points of `family` under `prefix` into `sample`, then resets the family. With
// `per_query` on (and a non-empty `db_type`) error totals are also written per database type
// (".errors.<db_type>.tput", ".errors.<db_type>.<code>.tput").
void addSpecimens(std::string_view prefix, bool per_query, familyStats& family,
                  telemetry::Sample& sample, std::string_view db_type);

// One latency band.
struct band {
  uint64_t count = 0;
  double max = 0;       // upper bound in seconds, inclusive
  std::string unitStr;  // label of the upper bound
};

// Latency band counters. Counts go to the first band whose upper bound holds the value; values
// of 1 µs or less are not counted.
class histogram {
 public:
  histogram() = default;

  void Inc(double seconds);
  // One point per band, every band (zeros included): "host.totals.queries.latency.band_" +
  // lower + "_" + upper + ".count", labels left-padded with '0' except the last band's upper.
  void AddSpecimen(telemetry::Sample& sample) const;
  void Reset();

  const std::vector<band>& bands() const { return bands_; }
  const std::string& padding() const { return padding_; }
  // The point name of each band, in band order.
  const std::vector<std::string>& names() const { return names_; }

 private:
  friend histogram newHistogram(int width, std::string min_label, std::string max_label,
                                std::vector<band> bands);

  std::string minUnitStr_;
  std::string maxUnitStr_;
  std::string padding_;
  std::vector<band> bands_;
  std::vector<std::string> names_;  // built once from the labels
};

// A histogram over `bands` (ascending by max) plus a last band up to +infinity labelled
// `max_label`; labels are padded to the larger of `width` and the longest band label.
histogram newHistogram(int width, std::string min_label, std::string max_label,
                       std::vector<band> bands);

// The query aggregation's histogram: 13 bands from 0us to inf, labels 9 characters wide.
histogram NewLatencyHistogram();

}  // namespace tq::aggregate

#endif  // TQ_QUERY_AGGREGATE_NAMES_H_
