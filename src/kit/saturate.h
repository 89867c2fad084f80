// Saturating arithmetic for numbers from outside: an option value multiplied by its unit
// (megabytes, seconds), or counts from the server summed, give the nearest limit of the type
// where the exact result does not fit, instead of undefined behaviour.
#ifndef TQ_KIT_SATURATE_H_
#define TQ_KIT_SATURATE_H_

#include <cstdint>
#include <limits>

namespace tq::kit {

// a × b, or the int64_t limit of the product's sign when the product does not fit.
constexpr int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
}

// a + b, saturating at the int64_t limits.
constexpr int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace tq::kit

#endif  // TQ_KIT_SATURATE_H_
