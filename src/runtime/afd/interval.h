// A closed interval [lower, upper] of 64-bit floats: the prediction range of a model.
#ifndef TQ_RUNTIME_AFD_INTERVAL_H_
#define TQ_RUNTIME_AFD_INTERVAL_H_

#include <string>

namespace tq::afd {

class Interval {
 public:
  Interval(double lower, double upper) : lower_(lower), upper_(upper) {}

  double Lower() const { return lower_; }
  double Upper() const { return upper_; }
  // lower <= x <= upper (false when any of them is NaN).
  bool Contains(double x) const { return lower_ <= x && x <= upper_; }
  bool Above(double x) const { return x > upper_; }
  bool Below(double x) const { return x < lower_; }
  // "(%f, %f)" of lower and upper, six decimals each ("NaN", "+Inf", "-Inf" as such).
  std::string String() const;

 private:
  double lower_;
  double upper_;
};

}  // namespace tq::afd

#endif  // TQ_RUNTIME_AFD_INTERVAL_H_
