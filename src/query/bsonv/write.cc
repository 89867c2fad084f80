#include "query/bsonv/write.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "kit/civil.h"
#include "kit/json_writer.h"

namespace tq::bsonv {
namespace {

constexpr int64_t kMaxExactInt = int64_t{1} << 53;

kit::Status UnsupportedFloat(double d) {
  const char* what = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  return kit::Error(std::string("json: unsupported value: ") + what);
}

void AppendHex(std::string& out, const uint8_t* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
}

void AppendOid(std::string& out, const ObjectId& id) {
  out += "{\"$oid\":\"";
  AppendHex(out, id.bytes.data(), id.bytes.size());
  out += "\"}";
}

enum class Form { kCompact, kLegacy };

class Writer {
 public:
  Writer(std::string& out, Form form, KeyOrder order) : out_(out), form_(form), order_(order) {}

  kit::Status List(const Elements& doc, int depth) {
    if (doc.is_array()) {
      out_.push_back('[');
      for (size_t i = 0; i < doc.size(); ++i) {
        if (i > 0) out_.push_back(',');
        if (kit::Status s = Val(doc[i].value, depth); !s.ok()) return s;
      }
      out_.push_back(']');
      return kit::Ok();
    }
    if (form_ == Form::kLegacy) {
      out_.push_back('[');
      for (size_t i = 0; i < doc.size(); ++i) {
        if (i > 0) out_.push_back(',');
        if (kit::Status s = Member(doc[i].key, doc[i].value, depth); !s.ok()) return s;
      }
      out_.push_back(']');
      return kit::Ok();
    }
    std::vector<uint32_t> order;
    if (order_ == KeyOrder::kSorted) {
      order.resize(doc.size());
      std::iota(order.begin(), order.end(), 0u);
      std::stable_sort(order.begin(), order.end(),
                       [&](uint32_t a, uint32_t b) { return doc[a].key < doc[b].key; });
    }
    out_.push_back('{');
    for (size_t i = 0; i < doc.size(); ++i) {
      const Element& e = order.empty() ? doc[i] : doc[order[i]];
      if (i > 0) out_.push_back(',');
      kit::AppendJsonString(out_, e.key);
      out_.push_back(':');
      if (kit::Status s = Val(e.value, depth); !s.ok()) return s;
    }
    out_.push_back('}');
    return kit::Ok();
  }

  // {"key":value}
  kit::Status Member(std::string_view key, const Value& v, int depth) {
    out_.push_back('{');
    kit::AppendJsonString(out_, key);
    out_.push_back(':');
    if (kit::Status s = Val(v, depth); !s.ok()) return s;
    out_.push_back('}');
    return kit::Ok();
  }

  // `depth`: the nesting of the list holding `v`.
  kit::Status Val(const Value& v, int depth) {
    switch (v.type()) {
      case Type::kDouble:
        if (!std::isfinite(v.AsDouble())) return UnsupportedFloat(v.AsDouble());
        kit::AppendJsonFloat(out_, v.AsDouble());
        return kit::Ok();
      case Type::kString:
        kit::AppendJsonString(out_, v.AsString());
        return kit::Ok();
      case Type::kDocument:
      case Type::kArray:
        if (depth >= kMaxDepth) return DepthError();
        return List(v.AsElements(), depth + 1);
      case Type::kBinary: {
        const uint8_t subtype = v.BinarySubtype() == kBinaryOld ? 0 : v.BinarySubtype();
        out_ += "{\"$binary\":\"";
        kit::AppendBase64(out_, v.BinaryData());
        out_ += fmt::format("\",\"$type\":\"0x{:x}\"}}", subtype);
        return kit::Ok();
      }
      case Type::kUndefined:
        out_ += "{\"$undefined\":true}";
        return kit::Ok();
      case Type::kObjectId:
        AppendOid(out_, v.AsObjectId());
        return kit::Ok();
      case Type::kBool:
        out_ += v.AsBool() ? "true" : "false";
        return kit::Ok();
      case Type::kDateTime:
        out_ += "{\"$date\":\"";
        AppendDate(out_, v.AsDateTime());
        out_ += "\"}";
        return kit::Ok();
      case Type::kNull:
        out_ += "null";
        return kit::Ok();
      case Type::kRegex:
        out_ += "{\"$regex\":";
        kit::AppendJsonString(out_, v.RegexPattern());
        out_ += ",\"$options\":";
        kit::AppendJsonString(out_, v.RegexOptions());
        out_.push_back('}');
        return kit::Ok();
      case Type::kDbPointer:
        out_ += "{\"$ref\":";
        kit::AppendJsonString(out_, v.DbPointerCollection());
        out_ += ",\"$id\":";
        AppendOid(out_, v.DbPointerId());
        out_.push_back('}');
        return kit::Ok();
      case Type::kCode:
        out_ += "{\"$code\":";
        kit::AppendJsonString(out_, v.AsString());
        out_.push_back('}');
        return kit::Ok();
      case Type::kSymbol:
        out_ += "{\"$symbol\":";
        kit::AppendJsonString(out_, v.AsString());
        out_.push_back('}');
        return kit::Ok();
      case Type::kCodeWithScope: {
        if (depth >= kMaxDepth) return DepthError();
        out_ += "{\"$code\":";
        kit::AppendJsonString(out_, v.AsString());
        out_ += ",\"$scope\":";
        if (kit::Status s = List(v.AsElements(), depth + 1); !s.ok()) return s;
        out_.push_back('}');
        return kit::Ok();
      }
      case Type::kInt32:
        fmt::format_to(std::back_inserter(out_), "{}", v.AsInt32());
        return kit::Ok();
      case Type::kTimestamp:
        fmt::format_to(std::back_inserter(out_), "{{\"$timestamp\":{{\"t\":{},\"i\":{}}}}}",
                       v.AsTimestamp().t, v.AsTimestamp().i);
        return kit::Ok();
      case Type::kInt64: {
        const int64_t n = v.AsInt64();
        if (form_ == Form::kCompact) {
          fmt::format_to(std::back_inserter(out_), "{}", n);
        } else if (n <= kMaxExactInt) {
          fmt::format_to(std::back_inserter(out_), "{{\"$numberLong\":{}}}", n);
        } else {
          fmt::format_to(std::back_inserter(out_), "{{\"$numberLong\":\"{}\"}}", n);
        }
        return kit::Ok();
      }
      case Type::kDecimal128: {
        out_ += "{\"$numberDecimal\":\"";
        AppendDecimal128(out_, v.AsDecimal128());
        out_ += "\"}";
        return kit::Ok();
      }
      case Type::kMinKey:
        out_ += "{\"$minKey\":1}";
        return kit::Ok();
      case Type::kMaxKey:
        out_ += "{\"$maxKey\":1}";
        return kit::Ok();
    }
    return kit::Error("json: unsupported BSON type");
  }

 private:
  std::string& out_;
  Form form_;
  KeyOrder order_;
};

int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

void AppendDecimal128(std::string& out, const Decimal128& d) {
  __extension__ using U128 = unsigned __int128;
  constexpr int kBias = 6176;
  const bool negative = (d.high >> 63) != 0;
  const unsigned combination = static_cast<unsigned>(d.high >> 58) & 0x1F;
  int exponent = 0;
  U128 significand = 0;
  if (negative) out.push_back('-');
  if ((combination >> 3) == 3) {
    if (combination == 30) {
      out += "Infinity";
      return;
    }
    if (combination == 31) {
      out.resize(out.size() - (negative ? 1 : 0));
      out += "NaN";
      return;
    }
    // A significand beyond the largest one: non-canonical, read as zero.
    exponent = static_cast<int>((d.high >> 47) & 0x3FFF) - kBias;
  } else {
    exponent = static_cast<int>((d.high >> 49) & 0x3FFF) - kBias;
    significand = (static_cast<U128>(d.high & 0x1FFFFFFFFFFFFULL) << 64) | d.low;
    const U128 max = static_cast<U128>(0x1ED09BEAD87C0ULL) << 64 | 0x378D8E63FFFFFFFFULL;
    if (significand > max) significand = 0;
  }
  char digits[40];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(significand % 10));
    significand /= 10;
  } while (significand != 0);
  std::reverse(digits, digits + n);
  const int adjusted = exponent + (n - 1);
  if (exponent > 0 || adjusted < -6) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<size_t>(n - 1));
    }
    fmt::format_to(std::back_inserter(out), "E{}{}", adjusted < 0 ? '-' : '+',
                   adjusted < 0 ? -adjusted : adjusted);
  } else if (exponent == 0) {
    out.append(digits, static_cast<size_t>(n));
  } else {
    const int point = n + exponent;  // digits before the point
    if (point > 0) {
      out.append(digits, static_cast<size_t>(point));
      out.push_back('.');
      out.append(digits + point, static_cast<size_t>(n - point));
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out.append(digits, static_cast<size_t>(n));
    }
  }
}

void AppendDate(std::string& out, int64_t ms) {
  // Without overflow for every int64, the extremes included.
  int64_t secs = ms / 1000;
  auto millis = static_cast<int>(ms % 1000);
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  const int64_t days = FloorDiv(secs, 86400);
  const auto sod = static_cast<int>(secs - days * 86400);
  const auto [y, m, d] = kit::CivilFromDays(days);
  auto it = std::back_inserter(out);
  if (y >= 0 && y <= 9999) {
    fmt::format_to(it, "{:04d}", y);
  } else {
    fmt::format_to(it, "{}", y);
  }
  fmt::format_to(it, "-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", m, d, sod / 3600, sod / 60 % 60,
                 sod % 60);
  if (millis != 0) {
    char frac[4] = {static_cast<char>('0' + millis / 100),
                    static_cast<char>('0' + millis / 10 % 10), static_cast<char>('0' + millis % 10),
                    0};
    size_t n = 3;
    while (frac[n - 1] == '0') --n;
    out.push_back('.');
    out.append(frac, n);
  }
  out.push_back('Z');
}

kit::Status AppendCompactJson(std::string& out, const Elements& doc, KeyOrder order) {
  return Writer(out, Form::kCompact, order).List(doc, 1);
}

kit::Result<std::string> CompactJson(const Elements& doc, KeyOrder order) {
  std::string out;
  if (kit::Status s = AppendCompactJson(out, doc, order); !s.ok()) return s.error();
  return out;
}

kit::Status AppendLegacyJson(std::string& out, const Value& v) {
  return Writer(out, Form::kLegacy, KeyOrder::kAsGiven).Val(v, 1);
}

kit::Status AppendLegacyElement(std::string& out, std::string_view key, const Value& v) {
  return Writer(out, Form::kLegacy, KeyOrder::kAsGiven).Member(key, v, 1);
}

std::string DebugString(const Elements& doc) {
  std::string out;
  if (kit::Status s = AppendCompactJson(out, doc); !s.ok()) return "<" + s.error().text() + ">";
  return out;
}

}  // namespace tq::bsonv
