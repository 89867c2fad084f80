/*
 * Turns dotted text into a normalised three-part form and orders versions by it. New and
 * NewGeneric split the text by different rules but share ParsePart for the range check and Format
 * for the output, which is where signs and leading zeros disappear. Must and Set build on New and
 * turn its error into a panic or a status.
 */
#include "foundation/version/version.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "kit/panic.h"

namespace tq::version {
namespace {

constexpr int kMaxPart = 9999;

// A part as a signed decimal 32-bit integer ("+1" and "-0" included) within 0..9999.
std::optional<int> ParsePart(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  int64_t v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checking after each digit keeps v at 2147483648 or less before the next step, so v * 10
    // cannot overflow 64 bits however long the input is.
    if (v > INT32_MAX + int64_t{1}) return std::nullopt;  // outside 32 bits either way
  }
  if (neg) v = -v;
  // "-0" has become 0 and passes, while "-1" is refused here.
  if (v < 0 || v > kMaxPart) return std::nullopt;
  return static_cast<int>(v);
}

kit::Error Invalid(std::string_view text) {
  return kit::Error(fmt::format("invalid version string '{}'", text));
}

std::string Format(const std::array<int, 3>& p) {
  return fmt::format("{}.{}.{}", p[0], p[1], p[2]);
}

}  // namespace

kit::Result<Version> New(std::string_view text) {
  std::array<int, 3> parts{};
  size_t n = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (n == parts.size()) return Invalid(text);
    const std::optional<int> v = ParsePart(part);
    if (!v) return Invalid(text);
    parts[n++] = *v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Text with too few parts leaves the loop early: "3.6" ends with n at 2.
  if (n != parts.size()) return Invalid(text);
  return Version(Format(parts));
}

kit::Result<Version> NewGeneric(std::string_view text) {
  // When the text holds nothing but digits and dots, cut is npos and the lead is the whole text.
  const size_t cut = text.find_first_not_of("0123456789.");
  const std::string_view lead = text.substr(0, cut);
  std::array<int, 3> parts{};
  size_t start = 0;
  for (size_t n = 0; n < parts.size(); ++n) {
    const size_t dot = lead.find('.', start);
    const std::string_view part =
        lead.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const std::optional<int> v = ParsePart(part);
    if (!v) return Invalid(lead);
    parts[n] = *v;
    // The remaining parts keep their initial 0, so "3.6" becomes 3.6.0.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return Version(Format(parts));
}

Version Must(std::string_view text) {
  kit::Result<Version> v = New(text);
  if (!v.ok()) throw kit::Panic(v.error().text());
  return std::move(v).value();
}

kit::Status Version::Set(std::string_view text) {
  kit::Result<Version> v = New(text);
  if (!v.ok()) return v.error();
  text_ = std::move(v).value().text_;
  return kit::Ok();
}

std::string Version::Padded(int width) const {
  if (width < 1) width = 4;
  std::array<int, 3> parts{};
  std::string_view rest = text_;
  for (size_t n = 0; n < parts.size(); ++n) {
    const size_t dot = rest.find('.');
    const std::optional<int> v = ParsePart(rest.substr(0, dot));
    if (!v) break;  // this part and the ones after it stay 0
    parts[n] = *v;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return fmt::format("{:0{}d}.{:0{}d}.{:0{}d}", parts[0], width, parts[1], width, parts[2], width);
}

int Compare(const Version& a, const Version& b) {
  // Fields of equal width make byte order match numeric order: 3.10.0 and 3.9.9 compare as
  // 0003.0010.0000 and 0003.0009.0009. Four digits are enough because ParsePart accepts nothing
  // above kMaxPart.
  const int c = a.Padded().compare(b.Padded());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool Version::LessThan(const Version& other) const { return Compare(*this, other) < 0; }
bool Version::GreaterThan(const Version& other) const { return Compare(*this, other) > 0; }
bool Version::EqualTo(const Version& other) const { return Compare(*this, other) == 0; }

}  // namespace tq::version
