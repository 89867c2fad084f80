// A flag shared between tasks, read and written without locks.
#ifndef TQ_FOUNDATION_COMMON_ATOMICBOOL_H_
#define TQ_FOUNDATION_COMMON_ATOMICBOOL_H_

#include <atomic>
#include <cstdint>
#include <memory>

namespace tq::common {

class AtomicBool {
 public:
  virtual ~AtomicBool() = default;
  virtual bool Get() const = 0;
  // Stores `v` and returns the previous value.
  virtual bool Set(bool v) = 0;
};

// A 32-bit word read with an atomic load and written with an atomic exchange (0 false, anything
// else true).
class atomicBool final : public AtomicBool {
 public:
  bool Get() const override { return word_.load() != 0; }
  bool Set(bool v) override { return word_.exchange(v ? 1 : 0) != 0; }

 private:
  std::atomic<uint32_t> word_{0};
};

// A flag holding false.
std::shared_ptr<AtomicBool> NewAtomicBool();

}  // namespace tq::common

#endif  // TQ_FOUNDATION_COMMON_ATOMICBOOL_H_
