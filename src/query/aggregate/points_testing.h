// For tests: a sample's points as a comparable set of (name, value, kind).
#ifndef TQ_QUERY_AGGREGATE_POINTS_TESTING_H_
#define TQ_QUERY_AGGREGATE_POINTS_TESTING_H_

#include <ostream>
#include <set>
#include <string>
#include <tuple>

#include "foundation/telemetry/sample.h"

namespace tq::aggregate::testing {

struct Point {
  std::string name;
  double value = 0;
  char kind = 'c';

  // Ordering by name, then value, then kind is what std::set needs; the defaulted operator also
  // supplies the equality that EXPECT_EQ uses.
  friend auto operator<=>(const Point&, const Point&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Point& p) {
    return os << "{" << p.name << ", " << p.value << ", '" << p.kind << "'}";
  }
};
using Points = std::set<Point>;

inline Points PointsOf(const telemetry::Sample& s) {
  Points out;
  // Points equal in all three fields collapse into one, so the set does not tell how often a point
  // was written.
  for (const auto& sp : s.Points) {
    out.insert(Point{sp.Name.str(), sp.Value, static_cast<char>(sp.Type)});
  }
  return out;
}

}  // namespace tq::aggregate::testing

#endif  // TQ_QUERY_AGGREGATE_POINTS_TESTING_H_
