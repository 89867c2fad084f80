// Time stamps of the older, text-format server log: a calendar date, optionally a time of day,
// optionally a zone designator, turned into an absolute time.
//
// Accepted forms (no blanks anywhere):
//   date  yyyy | yyyy-m | yyyy-m-d | yyyymmdd   (after a dash any number of digits; a missing
//                                                month or day is 1)
//   time  'T' then hh | hhmm | hhmmss | hh:m | hh:m:s | hhmm:s, with ".digits" once seconds are
//         present
//   zone  'Z' | ±hh | ±hhmm | ±hh:m | ±hhmm:m   (not range-checked: +99:99 is 99 h 99 min)
// A dashed date is followed only by 'T' or the end; an eight-digit date likewise (a zone right
// after it is rejected with "found %s, expected %s", "T or EOF"). A NUL byte ends the text.
// Only upper-case 'T' and 'Z' are designators.
//
// The result keeps its zone: UTC for 'Z', a fixed zone named by the offset text as written
// ("+0100", "-07", "+05:30") for an offset, the caller's default location otherwise. February 29
// of a common year is March 1. Every malformed text gives an error whose text names what was
// found; a digit run too long for a signed 64-bit number is an error as well.
//
// Thread-safety: Parse keeps no state; call it from any task.
#ifndef TQ_QUERY_ISO8601_ISO8601_H_
#define TQ_QUERY_ISO8601_ISO8601_H_

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kit/clock.h"
#include "kit/error.h"

namespace tq::iso8601 {

// A fixed zone: a name and its offset east of UTC in seconds.
struct Location {
  std::string name;
  int64_t offset_seconds = 0;

  // The zone "UTC", offset 0.
  static Location UTC() { return Location{"UTC", 0}; }

  friend bool operator==(const Location&, const Location&) = default;
};

// An instant (seconds since 1970-01-01T00:00:00Z and nanoseconds within that second) together
// with the zone it was written in.
class Time {
 public:
  Time() = default;
  // REQUIRES: 0 <= nanos < 1e9.
  Time(int64_t unix_seconds, int32_t nanos, Location location)
      : unix_seconds_(unix_seconds), nanos_(nanos), location_(std::move(location)) {}

  int64_t UnixSeconds() const { return unix_seconds_; }
  int32_t Nanos() const { return nanos_; }
  const Location& Loc() const { return location_; }

  // The instant as a wall time, or nothing when it lies outside what a 64-bit count of
  // nanoseconds since 1970 holds (September 1677 to April 2262).
  std::optional<kit::WallTime> Wall() const;

  // Instants compare without regard to their zones.
  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_seconds_ == b.unix_seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unix_seconds_ <=> b.unix_seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  int64_t unix_seconds_ = 0;
  int32_t nanos_ = 0;
  Location location_ = Location::UTC();
};

// Parses `text`; `default_location` applies when the text names no zone.
kit::Result<Time> Parse(std::string_view text, const Location& default_location);

}  // namespace tq::iso8601

#endif  // TQ_QUERY_ISO8601_ISO8601_H_
