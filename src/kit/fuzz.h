// Helpers of the fuzz programs (src/**/*_fuzz.cc, see cmake/TqFuzz.cmake).
#ifndef TQ_KIT_FUZZ_H_
#define TQ_KIT_FUZZ_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace tq::fuzz {

// Stops the program as a crash, which libFuzzer and the seed tests report, when a property of
// the code under test does not hold.
inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// A heap block holding exactly the input's bytes, so that the address sanitizer reports any read
// past them (libFuzzer's own buffer may have room after the input).
class ExactCopy {
 public:
  ExactCopy(const uint8_t* data, size_t size)
      : block_(std::make_unique<uint8_t[]>(size == 0 ? 1 : size)), size_(size) {
    if (size > 0) std::memcpy(block_.get(), data, size);
  }
  const uint8_t* data() const { return block_.get(); }
  size_t size() const { return size_; }
  std::string_view text() const { return {reinterpret_cast<const char*>(block_.get()), size_}; }

 private:
  std::unique_ptr<uint8_t[]> block_;
  size_t size_;
};

}  // namespace tq::fuzz

#endif  // TQ_KIT_FUZZ_H_
