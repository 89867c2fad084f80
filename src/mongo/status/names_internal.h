// Helpers shared by the files that hold the name tables (not part of the package's interface).
#ifndef TQ_MONGO_STATUS_NAMES_INTERNAL_H_
#define TQ_MONGO_STATUS_NAMES_INTERNAL_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/telemetry/sample.h"
#include "mongo/status/names.h"

namespace tq::status::internal {

inline constexpr uint8_t kD = 'd';  // a cumulative counter
inline constexpr uint8_t kG = 'g';  // a level

constexpr double Num(int64_t v) { return static_cast<double>(v); }
constexpr double Num(double v) { return v; }
constexpr double Num(bool v) { return v ? 1 : 0; }

// `name` as lasting text: each distinct status name is kept once, for the rest of the program,
// so that every later sample views it instead of copying it. Past kMaxLastingNames distinct
// names (a server with very many databases) further names are copied into their samples.
// Thread-safe.
inline constexpr size_t kMaxLastingNames = 4096;
telemetry::MetricName LastingName(std::string_view name);

// A lasting name and its hash in a sample's index (telemetry::PointMap::Hash).
struct KnownName {
  std::string_view text;
  uint32_t hash = 0;

  // REQUIRES: `lasting` is a lasting name's text.
  static KnownName Of(std::string_view lasting) {
    return KnownName{lasting, telemetry::PointMap::Hash(lasting)};
  }

  void AddTo(telemetry::Sample& sample, double value, uint8_t kind) const {
    sample.Points.Add(telemetry::MetricName::Lasting(text), hash, value, kind);
  }
};

// A name under construction: a fixed part and a suffix that changes per row.
class NameBuf {
 public:
  explicit NameBuf(std::string_view base) : name_(base), fixed_(base.size()) { name_.reserve(192); }
  NameBuf(const NameBuf&) = delete;
  NameBuf& operator=(const NameBuf&) = delete;

  // Outside text (a database or lock type) that becomes one name component.
  struct Component {
    std::string_view text;
  };

  // Extends the fixed part by `more` for the life of the guard.
  class Scope {
   public:
    Scope(NameBuf& buf, std::string_view more) : buf_(buf), saved_(buf.fixed_) {
      buf_.name_.resize(buf_.fixed_);
      buf_.name_.append(more);
      buf_.fixed_ = buf_.name_.size();
    }
    // Extends it by the component scrubbed (telemetry::ScrubMetricName) and a dot.
    Scope(NameBuf& buf, Component component) : buf_(buf), saved_(buf.fixed_) {
      buf_.name_.resize(buf_.fixed_);
      telemetry::AppendScrubbedMetricName(buf_.name_, component.text);
      buf_.name_.push_back('.');
      buf_.fixed_ = buf_.name_.size();
    }
    ~Scope() { buf_.fixed_ = saved_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    NameBuf& buf_;
    size_t saved_;
  };

  // The fixed part followed by `suffix`; valid until the next call.
  const std::string& With(std::string_view suffix) {
    name_.resize(fixed_);
    name_.append(suffix);
    return name_;
  }
  // The fixed part followed by `suffix`, as a lasting name.
  telemetry::MetricName Lasting(std::string_view suffix) { return LastingName(With(suffix)); }
  // The fixed part.
  std::string_view fixed() const { return std::string_view(name_).substr(0, fixed_); }

 private:
  std::string name_;
  size_t fixed_;
};

// The lasting names of the `n` rows of `table` under the buffer's fixed part, `suffix` giving
// a row's suffix: made by the first sample that writes the table under that part and kept for
// the later ones, so that those only add values. Null outside addStatusMetrics (its memo) or
// when a name cannot be kept (see kMaxLastingNames).
using RowSuffix = std::string_view (*)(const void* table, size_t row);
const KnownName* RowNames(const NameBuf& name, const void* table, size_t n, RowSuffix suffix);

// Writes the rows of `rows` that apply to `src` under the buffer's fixed part.
template <class S>
void AddRows(telemetry::Sample& sample, const S& src, NameBuf& name,
             std::span<const MetricRow<S>> rows) {
  const KnownName* known =
      RowNames(name, rows.data(), rows.size(), [](const void* table, size_t row) {
        return static_cast<const MetricRow<S>*>(table)[row].suffix;
      });
  for (size_t i = 0; i < rows.size(); ++i) {
    const MetricRow<S>& row = rows[i];
    if (row.present != nullptr && !row.present(src)) continue;
    if (known != nullptr) {
      known[i].AddTo(sample, row.value(src), row.kind);
    } else {
      sample.Add(name.Lasting(row.suffix), row.value(src), row.kind);
    }
  }
}

template <class S, size_t N>
void AddRows(telemetry::Sample& sample, const S& src, NameBuf& name,
             const MetricRow<S> (&rows)[N]) {
  AddRows(sample, src, name, std::span<const MetricRow<S>>(rows));
}

template <class S>
void AppendRows(std::vector<std::pair<std::string_view, uint8_t>>& out,
                std::span<const MetricRow<S>> rows) {
  for (const MetricRow<S>& row : rows) out.emplace_back(row.suffix, row.kind);
}

template <class S, size_t N>
void AppendRows(std::vector<std::pair<std::string_view, uint8_t>>& out,
                const MetricRow<S> (&rows)[N]) {
  AppendRows(out, std::span<const MetricRow<S>>(rows));
}

// The adders of names.h under the buffer's fixed part, so that one buffer serves a whole
// sample (each adder of names.h makes a buffer of its `prefix` and calls these).
void AddMetrics(telemetry::Sample& sample, const ServerStatus& status, NameBuf& name);
void AddLocks24(telemetry::Sample& sample, const ServerStatus& status, NameBuf& name);
void AddLocks30(telemetry::Sample& sample, const ServerStatus& status, NameBuf& name);
void AddWiredTigerStats(telemetry::Sample& sample, const ServerStatus& status, NameBuf& name);

// The tables of names_metrics.cc and names_wiredtiger.cc, for NameTables().
void AppendMetricsTables(std::vector<NameTable>& out);
void AppendWiredTigerTables(std::vector<NameTable>& out);

}  // namespace tq::status::internal

// A row's value: the named field of the row's record, as a float.
#define TQ_FIELD(expr) [](const auto& s) { return ::tq::status::internal::Num(s.expr); }
// A row's condition on its record.
#define TQ_WHEN(expr) [](const auto& s) { return static_cast<bool>(s.expr); }

#endif  // TQ_MONGO_STATUS_NAMES_INTERNAL_H_
