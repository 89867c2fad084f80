// Option values: what an option of the registry is bound to.
//
// A `Value` reads an option text (`Set`) and gives the text form of the current value
// (`String`). The registry makes one for every variable registered with `Config::Add` or a
// typed registration (booleans, 64-bit integers, floats, durations, texts); program code may
// bind its own option value objects with `Config::Var`. `StringChoose` (one of a fixed set of
// texts) and `StringSlice` (a comma-separated list) are the two ready-made option value types.
//
// Values are not thread-safe: options are written only on the start-up path.
#ifndef TQ_FOUNDATION_CONFIG_VALUE_H_
#define TQ_FOUNDATION_CONFIG_VALUE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/error.h"

namespace tq::config {

class Value {
 public:
  virtual ~Value() = default;
  // Reads `text` into the value, or fails with the value's error text ("parse error",
  // "value out of range", "value not allowed ...", "empty list", or the type's own).
  virtual kit::Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // True for values that the command line sets to "true" when no text follows the name.
  virtual bool IsBoolFlag() const { return false; }
  // Returns a function that puts the current value back. The registry uses it to undo a
  // refused text and to check its sources without keeping what they wrote. The default sets
  // the current text again; types whose text does not read back should override it.
  virtual std::function<void()> Snapshot();
};

// An option value restricted to fixed texts, each mapped to an integer.
class StringChoose : public Value {
 public:
  StringChoose(std::map<std::string, int64_t, std::less<>> allowed, std::string choice)
      : allowed_(std::move(allowed)), choice_(std::move(choice)) {}

  // Stores `text` as the choice when it is one of the allowed texts, else fails with
  // "value not allowed (allowed: a, b)", the allowed texts in byte order.
  kit::Status Set(std::string_view text) override;
  std::string String() const override { return choice_; }
  std::function<void()> Snapshot() override;

  // The integer the allowed set maps the choice to.
  int64_t Int() const;
  // Whether the choice equals `text` exactly.
  bool Is(std::string_view text) const { return choice_ == text; }

 private:
  std::map<std::string, int64_t, std::less<>> allowed_;
  std::string choice_;
};

// A choice whose allowed set holds `def` and `others`, all mapped to 0; the choice is `def`.
StringChoose NewStringChoose(std::string_view def, std::initializer_list<std::string_view> others);

// A choice over `allowed` with the choice `def`. A default that is not allowed is a
// programming error: panics with "Invalid StringChoose map default option [<def>]".
StringChoose NewStringChooseMap(std::map<std::string, int64_t, std::less<>> allowed,
                                std::string_view def);

// An option value holding a list of texts, read from comma-separated text.
class StringSlice : public Value {
 public:
  StringSlice() = default;
  explicit StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}

  // Replaces the list by `text` split at every ',', empty items dropped (blanks are kept as
  // they are). When no item is left it fails with "empty list" and the list holds nothing.
  kit::Status Set(std::string_view text) override;
  // The items joined with ",".
  std::string String() const override;
  std::function<void()> Snapshot() override;

  const std::vector<std::string>& Items() const { return items_; }

 private:
  std::vector<std::string> items_;
};

namespace internal {

// Binds a variable of type T through a conversion to and from its kind K (bool, int64_t,
// uint64_t, double, std::string or std::chrono::nanoseconds). A refused text leaves the
// variable unchanged.
template <class T, class K>
class KindValue : public Value {
 public:
  explicit KindValue(T* target) : target_(target) {}

  kit::Status Set(std::string_view text) override {
    auto parsed = Parse(text);
    if (!parsed.ok()) return parsed.error();
    *target_ = FromKind(*parsed);
    return kit::Ok();
  }
  std::string String() const override { return Text(ToKind(*target_)); }
  bool IsBoolFlag() const override { return std::is_same_v<K, bool>; }
  std::function<void()> Snapshot() override {
    return [target = target_, saved = *target_] { *target = saved; };
  }

 private:
  static kit::Result<K> Parse(std::string_view text);
  static std::string Text(const K& v);
  static K ToKind(const T& v) {
    if constexpr (std::is_enum_v<T>) {
      return static_cast<K>(static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (requires { v.count(); }) {
      if constexpr (std::is_same_v<K, std::chrono::nanoseconds>) {
        return v;
      } else {
        return static_cast<K>(v.count());
      }
    } else {
      return static_cast<K>(v);
    }
  }
  static T FromKind(const K& v) {
    if constexpr (std::is_enum_v<T>) {
      return static_cast<T>(static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (requires { T(v); }) {
      return T(v);
    } else {
      return static_cast<T>(v);
    }
  }

  T* target_;
};

kit::Result<bool> ParseKind(std::string_view text, bool*);
kit::Result<int64_t> ParseKind(std::string_view text, int64_t*);
kit::Result<uint64_t> ParseKind(std::string_view text, uint64_t*);
kit::Result<double> ParseKind(std::string_view text, double*);
kit::Result<std::string> ParseKind(std::string_view text, std::string*);
kit::Result<std::chrono::nanoseconds> ParseKind(std::string_view text, std::chrono::nanoseconds*);
std::string KindText(bool v);
std::string KindText(int64_t v);
std::string KindText(uint64_t v);
std::string KindText(double v);
std::string KindText(const std::string& v);
std::string KindText(std::chrono::nanoseconds v);

template <class T, class K>
kit::Result<K> KindValue<T, K>::Parse(std::string_view text) {
  return ParseKind(text, static_cast<K*>(nullptr));
}

template <class T, class K>
std::string KindValue<T, K>::Text(const K& v) {
  return KindText(v);
}

}  // namespace internal
}  // namespace tq::config

#endif  // TQ_FOUNDATION_CONFIG_VALUE_H_
