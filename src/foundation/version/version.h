// Three-part dotted version numbers ("3.6.12"): parsed strictly from the agent's own version
// text and loosely from what a database server reports (which may carry suffixes such as
// "-rc1"), kept in one normalised text form and compared numerically.
//
// A Version holds "%d.%d.%d", each part 0..9999 without leading zeros, or is empty (made by the
// default constructor), in which case it compares equal to 0.0.0. Values are plain and
// copyable; a Version is not safe to Set while another task reads it.
#ifndef TQ_FOUNDATION_VERSION_VERSION_H_
#define TQ_FOUNDATION_VERSION_VERSION_H_

#include <string>
#include <string_view>

#include "kit/error.h"

namespace tq::version {

class Version {
 public:
  Version() = default;

  // The stored text ("" for an empty Version).
  const std::string& String() const { return text_; }

  // The three parts zero-padded to `width` digits (4 when below 1), joined by dots:
  // "0003.0006.0012". A part that does not parse, and every part after it, pads 0.
  std::string Padded(int width = 4) const;

  // Replaces the value with New(text); on error returns it and keeps the value. This lets a
  // Version serve as an option value.
  kit::Status Set(std::string_view text);

  bool LessThan(const Version& other) const;
  bool GreaterThan(const Version& other) const;
  bool EqualTo(const Version& other) const;

 private:
  friend kit::Result<Version> New(std::string_view text);
  friend kit::Result<Version> NewGeneric(std::string_view text);
  explicit Version(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

// Exactly three '.'-separated decimal parts, each a 32-bit signed integer between 0 and 9999
// ("01.02.03" gives 1.2.3); otherwise the error "invalid version string '<text>'".
kit::Result<Version> New(std::string_view text);

// The leading run of digits and dots of `text` ("4.0.3-rc1" gives 4.0.3), with up to three
// parts parsed as by New, missing parts 0 and parts after the third ignored; otherwise the
// error "invalid version string '<leading part>'".
kit::Result<Version> NewGeneric(std::string_view text);

// New(text), or a kit::Panic with New's error text.
Version Must(std::string_view text);

// -1, 0 or 1 by comparing Padded(4) of both as byte strings.
int Compare(const Version& a, const Version& b);

}  // namespace tq::version

#endif  // TQ_FOUNDATION_VERSION_VERSION_H_
