/*
 * Prints an interval as "(lower, upper)", as the stall detector's diagnostics show it.
 */
#include "runtime/afd/interval.h"

#include "kit/gotext.h"

namespace tq::afd {

std::string Interval::String() const {
  return "(" + kit::FormatFloat(lower_, 'f', 6) + ", " + kit::FormatFloat(upper_, 'f', 6) + ")";
}

}  // namespace tq::afd
