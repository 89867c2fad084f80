/*
 * Ranks collections and databases for size polling and shapes the results into metrics. Work lists
 * are ordered by oldest update first, while sampling merges objects that share a metric name and
 * keeps the union of the largest n under each measure. Collection data can also be folded into
 * per-database totals, and one object's data becomes seven gauges. The ranking functions sort
 * copies of pointer lists, so the caller's order is untouched and the pointed-to objects must
 * outlive the results.
 */
#include "mongo/size/ranking.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "runtime/dbagent/options.h"

namespace tq::size {
namespace {

// Keeps the first min(limit, size) items of `v` in the order of `less`.
template <class T, class Less>
void KeepFirst(std::vector<T>& v, int64_t limit, Less less) {
  // Must come before the unsigned cast below, where a negative limit would turn into a huge one
  // and keep everything.
  if (limit <= 0) {
    v.clear();
    return;
  }
  if (static_cast<uint64_t>(limit) < v.size()) {
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(limit);
    std::partial_sort(v.begin(), mid, v.end(), less);
    v.erase(mid, v.end());
  } else {
    std::sort(v.begin(), v.end(), less);
  }
}

// An object merged under its metric-name key; only the chosen ones become TableWork.
struct Merged {
  // Borrowed from the input object or from the locally made keys, so it is valid only while they
  // live.
  const Namespace* key;
  int64_t updated;
  TableData data;
};

template <class T>
bool LargerFirst(const T& a, const T& b, Measure m) {
  const double x = MeasureOf(a.data, m), y = MeasureOf(b.data, m);
  if (x != y) return x > y;
  return a.ns < b.ns;
}

}  // namespace

std::string Namespace::String() const { return "{" + database + " " + table + "}"; }

// Least recently updated first, so an object with updated 0 comes before those with a positive
// time; ties go by namespace.
std::vector<const TableWork*> rankLimit(const std::vector<const TableWork*>& objects,
                                        int64_t limit) {
  std::vector<const TableWork*> out(objects);
  KeepFirst(out, limit, [](const TableWork* a, const TableWork* b) {
    return std::tie(a->updated, a->ns) < std::tie(b->updated, b->ns);
  });
  return out;
}

std::vector<DatabaseWork*> rankLimit(const std::vector<DatabaseWork*>& databases, int64_t limit) {
  std::vector<DatabaseWork*> out(databases);
  KeepFirst(out, limit, [](const DatabaseWork* a, const DatabaseWork* b) {
    return std::tie(a->updated, a->database) < std::tie(b->updated, b->database);
  });
  return out;
}

double MeasureOf(const TableData& d, Measure m) {
  switch (m) {
    case Measure::kCount:
      return d.count;
    case Measure::kIndexCount:
      return d.indexCount;
    case Measure::kSize:
      return d.size;
    case Measure::kAvgObjSize:
      return d.avgObjSize;
    case Measure::kStorageSize:
      return d.storageSize;
    case Measure::kTotalIndexSize:
      return d.totalIndexSize;
  }
  return 0;
}

std::vector<const TableWork*> getTopN(const std::vector<const TableWork*>& objects, Measure m,
                                      int64_t n) {
  std::vector<const TableWork*> out(objects);
  KeepFirst(out, n, [m](const TableWork* a, const TableWork* b) { return LargerFirst(*a, *b, m); });
  return out;
}

Namespace MetricKey(const Namespace& ns) {
  return {dbagent::ObjectNameToMetricComponent(ns.database),
          dbagent::ObjectNameToMetricComponent(ns.table)};
}

std::vector<TableWork> getObjectsToSample(const std::vector<const TableWork*>& objects, int64_t n) {
  if (n <= 0) return {};
  // Keys not computed by the owner are made here, once per object.
  std::vector<Namespace> made;
  // The exact count is reserved because keyed holds pointers into made; a reallocation during
  // push_back would leave them dangling.
  made.reserve(std::count_if(objects.begin(), objects.end(), [](const TableWork* o) {
    return o->updated != 0 && o->key.database.empty();
  }));
  std::vector<std::pair<const Namespace*, const TableWork*>> keyed;
  keyed.reserve(objects.size());
  for (const TableWork* o : objects) {
    if (o->updated == 0) continue;
    if (o->key.database.empty()) {
      made.push_back(MetricKey(o->ns));
      keyed.emplace_back(&made.back(), o);
    } else {
      keyed.emplace_back(&o->key, o);
    }
  }
  // Stable: the first object under a key keeps its average object size. The stage keeps its
  // objects in key order, so the check usually saves the sort.
  auto by_key = [](const auto& a, const auto& b) { return *a.first < *b.first; };
  if (!std::is_sorted(keyed.begin(), keyed.end(), by_key)) {
    std::stable_sort(keyed.begin(), keyed.end(), by_key);
  }

  std::vector<Merged> merged;
  for (const auto& [key, o] : keyed) {
    // Sorting put equal keys side by side, so comparing with the last merged entry finds every
    // duplicate.
    if (!merged.empty() && *merged.back().key == *key) {
      Merged& m = merged.back();
      // Counts 2 and 3 under one key become 5, and the later of the two updated times is kept.
      m.data.count += o->data.count;
      m.data.indexCount += o->data.indexCount;
      m.data.size += o->data.size;
      m.data.storageSize += o->data.storageSize;
      m.data.totalIndexSize += o->data.totalIndexSize;
      m.updated = std::max(m.updated, o->updated);
      continue;
    }
    merged.push_back(Merged{key, o->updated, o->data});
  }

  // Union of the six top lists, by index into `merged` (which is in key order).
  std::vector<bool> chosen(merged.size(), false);
  std::vector<size_t> idx(merged.size());
  for (Measure m : kMeasures) {
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    KeepFirst(idx, n, [&](size_t a, size_t b) {
      const double x = MeasureOf(merged[a].data, m), y = MeasureOf(merged[b].data, m);
      if (x != y) return x > y;
      return *merged[a].key < *merged[b].key;
    });
    // An index picked under several measures is still output once. With n 1, the object of largest
    // count and another of largest size both survive.
    for (size_t i : idx) chosen[i] = true;
    // KeepFirst may have shortened idx; its length is restored so the next measure ranks all
    // merged objects again.
    idx.resize(merged.size());
  }
  std::vector<TableWork> out;
  for (size_t i = 0; i < merged.size(); ++i) {
    if (!chosen[i]) continue;
    const Merged& m = merged[i];
    // Both namespaces are set to the metric key, so the original name of an object is not carried
    // on.
    out.push_back(TableWork{*m.key, m.updated, m.data, *m.key});
  }
  return out;
}

std::vector<TableWork> tablesDataToDbs(const std::vector<const TableWork*>& collections) {
  // Keys view the database names inside the inputs, which must stay alive during the call; the
  // ordered map gives output sorted by database name.
  std::map<std::string_view, TableWork> totals;
  for (const TableWork* c : collections) {
    // One collection without data voids the whole result, since a total that left it out could be
    // too low.
    if (c->updated == 0) return {};
    auto [it, fresh] = totals.try_emplace(c->ns.database);
    TableWork& t = it->second;
    if (fresh) t.ns.database = c->ns.database;
    t.data.count += c->data.count;
    t.data.size += c->data.size;
    t.data.storageSize += c->data.storageSize;
    t.data.indexCount += c->data.indexCount;
    t.data.totalIndexSize += c->data.totalIndexSize;
    t.updated = std::max(t.updated, c->updated);
  }
  std::vector<TableWork> out;
  out.reserve(totals.size());
  for (auto& [name, t] : totals) out.push_back(std::move(t));
  return out;
}

void addObjectSizeMetrics(telemetry::Sample& sample, const TableWork& object,
                          std::string_view prefix) {
  const TableData& d = object.data;
  // data_length comes from storageSize, and size goes out as mem_length; storage 100 with indexes
  // 20 gives a total_length of 120.
  const std::pair<std::string_view, double> points[] = {
      {".data_length", d.storageSize},
      {".index_length", d.totalIndexSize},
      {".total_length", d.storageSize + d.totalIndexSize},
      {".avg_obj_length", d.avgObjSize},
      {".mem_length", d.size},
      {".row_count", d.count},
      {".index_count", d.indexCount},
  };
  // Suffixes begin with a dot, so the prefix must come without a trailing one.
  for (const auto& [suffix, value] : points) {
    std::string name;
    name.reserve(prefix.size() + suffix.size());
    name.append(prefix).append(suffix);
    sample.Add(std::move(name), value, telemetry::kGauge);
  }
}

}  // namespace tq::size
