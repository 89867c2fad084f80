// The allow-list of query ids whose sample text is kept even when sample text is switched off
// (option sample-text-whitelist).
//
// Thread-safety: Set takes the write lock, Get the read lock; the start-up fills the list
// before any sample arrives.
#ifndef TQ_RUNTIME_SAMPLES_WHITELIST_H_
#define TQ_RUNTIME_SAMPLES_WHITELIST_H_

#include <cstdint>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "kit/error.h"

namespace tq::samples {

class sampleTextWhitelist {
 public:
  void Set(uint64_t id, bool value);
  // False for an id never set.
  bool Get(uint64_t id) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, bool> ids_;
};

// A query id as the option writes it: a text that is not 16 characters long is read as a
// decimal number first, and that reading stands when it gives a value other than 0; in every
// other case the text is read as a hexadecimal number (no "0x"), whose result or error stands.
// Errors read as Go's strconv.ParseUint errors.
kit::Result<uint64_t> ParseQueryID(std::string_view text);

// Fills `list` from the option's text: items separated by commas, blanks around an item
// trimmed, empty items skipped. Each item is read with ParseQueryID and allowed. At the first
// item that cannot be read, logs the warning "Ignoring sample-text-whitelist due to error:"
// with the error and stops (the items before it stay allowed).
void FillSampleTextWhitelist(std::string_view option, sampleTextWhitelist& list);

}  // namespace tq::samples

#endif  // TQ_RUNTIME_SAMPLES_WHITELIST_H_
