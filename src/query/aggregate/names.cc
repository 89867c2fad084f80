/*
 * Turns what the aggregation has counted into named points of a telemetry sample. A family is
 * written and emptied in one call of addSpecimens, while a histogram is written by AddSpecimen and
 * keeps its counts until Reset is called. Family names are put together on each write from a
 * prefix and a suffix; band names are built once in newHistogram and then matched to bands by
 * index.
 */
#include "query/aggregate/names.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace tq::aggregate {
namespace {

constexpr std::string_view kBandPrefix = "host.totals.queries.latency.band_";

// Writes points named prefix + suffix into one sample, reusing one name buffer.
class PointWriter {
 public:
  PointWriter(std::string_view prefix, telemetry::Sample& sample) : sample_(sample) {
    name_.reserve(prefix.size() + 48);
    name_.append(prefix);
    base_ = name_.size();
  }
  template <class... Parts>
  void Add(double value, const Parts&... suffix) {
    // Cuts the name back to the prefix but keeps the capacity, so later points seldom allocate.
    name_.resize(base_);
    (name_.append(suffix), ...);
    sample_.Add(name_, value, telemetry::kCount);
  }

 private:
  telemetry::Sample& sample_;
  std::string name_;
  size_t base_ = 0;
};

double F(uint64_t v) { return static_cast<double>(v); }

}  // namespace

// The shifts make the result depend on order, so swapping name and value normally gives another
// hash. Stored tags are hashed through here too, which lets a TagRef find them.
size_t TagHash::operator()(TagRef t) const {
  const size_t h = std::hash<std::string_view>()(t.Name);
  return h ^ (std::hash<std::string_view>()(t.Value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// Scans linearly, so the cost grows with the number of distinct codes. TotalErrors is left to the
// caller.
void familyStats::AddError(std::string_view code) {
  for (errorStat& e : Errors) {
    if (e.code == code) {
      ++e.count;
      return;
    }
  }
  Errors.push_back(errorStat{std::string(code), 1});
}

// Leaves `listed` alone, since that flag belongs to the aggregation's own list.
void familyStats::reset() {
  Count = 0;
  Duration = 0;
  LockTime = 0;
  Warnings = 0;
  AffectedRows = 0;
  ExaminedRows = 0;
  SentRows = 0;
  NoIndexFlag = 0;
  NoGoodIndexFlag = 0;
  SlowFlag = 0;
  TotalErrors = 0;
  RequestLen = 0;
  Errors.clear();
  Quantiles.Reset();
}

void addSpecimens(std::string_view prefix, bool per_query, familyStats& f,
                  telemetry::Sample& sample, std::string_view db_type) {
  // An empty type would give names such as ".errors..tput".
  per_query = per_query && !db_type.empty();
  PointWriter w(prefix, sample);
  // Only the timing points depend on Count; a family with errors but no counted events still
  // writes those errors.
  if (f.Count != 0) {
    w.Add(F(f.Count), ".tput");
    // Integer division drops the fraction: 1500 ns gives 1 here, whereas the quantile below is
    // divided as a double and gives 1.5.
    if (f.LockTime != 0) w.Add(static_cast<double>(f.LockTime / 1000), ".lock_time_us");
    w.Add(static_cast<double>(f.Duration / 1000), ".time_us");
    double q = f.Quantiles.Query(kLatencyQuantile);
    if (q != 0) w.Add(q / 1000, ".p99_latency_us");
  }
  if (f.Warnings != 0) w.Add(F(f.Warnings), ".warnings.tput");
  if (f.AffectedRows != 0) w.Add(F(f.AffectedRows), ".affected_rows.tput");
  if (f.ExaminedRows != 0) w.Add(F(f.ExaminedRows), ".rows_examined.tput");
  if (f.SentRows != 0) w.Add(F(f.SentRows), ".rows_sent.tput");
  if (f.RequestLen != 0) w.Add(F(f.RequestLen), ".sql_bytes");
  if (f.NoIndexFlag != 0) w.Add(F(f.NoIndexFlag), ".no_index.tput");
  if (f.NoGoodIndexFlag != 0) w.Add(F(f.NoGoodIndexFlag), ".no_good_index.tput");
  if (f.SlowFlag != 0) w.Add(F(f.SlowFlag), ".slow.tput");
  if (f.TotalErrors != 0) {
    w.Add(F(f.TotalErrors), ".errors.tput");
    if (per_query) w.Add(F(f.TotalErrors), ".errors.", db_type, ".tput");
  }
  for (const errorStat& e : f.Errors) {
    w.Add(e.count, ".errors.", e.code, ".tput");
    if (per_query) w.Add(e.count, ".errors.", db_type, ".", e.code, ".tput");
  }
  // Must come last, as it clears the codes and counts read above.
  f.reset();
}

histogram newHistogram(int width, std::string min_label, std::string max_label,
                       std::vector<band> bands) {
  size_t w = static_cast<size_t>(std::max(width, 0));
  for (const band& b : bands) w = std::max(w, b.unitStr.size());
  histogram h;
  h.padding_.assign(w, '0');
  h.minUnitStr_ = std::move(min_label);
  h.maxUnitStr_ = std::move(max_label);
  h.bands_ = std::move(bands);
  h.bands_.push_back(band{0, std::numeric_limits<double>::infinity(), h.maxUnitStr_});

  // With width 9, "100us" becomes "0000100us"; a label already that long is unchanged.
  auto pad = [&h](const std::string& x) {
    size_t n = h.padding_.size() > x.size() ? h.padding_.size() - x.size() : 0;
    return h.padding_.substr(0, n) + x;
  };
  // Each band starts at the label where the previous one ended: "0000000us_0000100us", then
  // "0000100us_0000500us", and finally "1000000us_inf".
  std::string lower = pad(h.minUnitStr_);
  for (size_t i = 0; i < h.bands_.size(); ++i) {
    const bool last = i + 1 == h.bands_.size();
    std::string upper = last ? h.bands_[i].unitStr : pad(h.bands_[i].unitStr);
    h.names_.push_back(std::string(kBandPrefix) + lower + "_" + upper + ".count");
    lower = std::move(upper);
  }
  return h;
}

void histogram::Inc(double seconds) {
  if (!(seconds > 1e-6)) return;  // also a NaN
  for (band& b : bands_) {
    // Bounds ascend, so the first match is the narrowest: 0.0001 lands in the first latency band,
    // 0.0003 in the second.
    if (b.max >= seconds) {
      ++b.count;
      return;
    }
  }
}

void histogram::AddSpecimen(telemetry::Sample& sample) const {
  for (size_t i = 0; i < bands_.size(); ++i) {
    sample.Add(names_[i], F(bands_[i].count), telemetry::kCount);
  }
}

void histogram::Reset() {
  for (band& b : bands_) b.count = 0;
}

// Each bound is given twice, in seconds for counting and as a label for naming, so the two must
// change together.
histogram NewLatencyHistogram() {
  return newHistogram(9, "0us", "inf",
                      {
                          {0, 0.0001, "100us"},
                          {0, 0.0005, "500us"},
                          {0, 0.001, "1000us"},
                          {0, 0.005, "5000us"},
                          {0, 0.01, "10000us"},
                          {0, 0.02, "20000us"},
                          {0, 0.04, "40000us"},
                          {0, 0.08, "80000us"},
                          {0, 0.16, "160000us"},
                          {0, 0.32, "320000us"},
                          {0, 0.64, "640000us"},
                          {0, 1.0, "1000000us"},
                      });
}

}  // namespace tq::aggregate
