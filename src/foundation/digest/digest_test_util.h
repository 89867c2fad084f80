// Helpers shared by the digester's tests.
#ifndef TQ_FOUNDATION_DIGEST_DIGEST_TEST_UTIL_H_
#define TQ_FOUNDATION_DIGEST_DIGEST_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/digest/digest.h"
#include "foundation/digest/settings.h"

namespace tq::digest::testing {

// What a `Digest` call handed back, copied out of the buffer.
struct Outcome {
  std::string digest;
  std::string verb;
  std::vector<Tag> tags;
  std::string comments;
  bool truncated;
};

// Digests a copy of `text` held in a heap block of exactly its size, so that the address
// sanitizer reports any access past it.
inline Outcome DigestOf(std::string_view text, uint32_t flags = 0,
                        std::vector<std::string> delims = {}) {
  std::unique_ptr<char[]> block(new char[text.size()]);
  std::memcpy(block.get(), text.data(), text.size());
  const std::span<char> query(block.get(), text.size());
  const DigestResult r = Digest(query, flags, delims);
  EXPECT_EQ(r.digest.data(), query.data()) << "the digest is the front of the buffer";
  return {std::string(r.digest), r.verb, r.tags, r.comments, r.truncated};
}

struct Golden {
  std::string text;
  uint32_t flags;
  std::string digest;
};

inline void ExpectDigests(const std::vector<Golden>& cases) {
  for (const Golden& c : cases) {
    EXPECT_EQ(DigestOf(c.text, c.flags).digest, c.digest) << c.text << " flags=" << c.flags;
  }
}

// Every test starts and ends with the default settings.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
  void TearDown() override {
    ResetSettings();
    (void)TagDelimiters().Set("= ");
  }
};

}  // namespace tq::digest::testing

#endif  // TQ_FOUNDATION_DIGEST_DIGEST_TEST_UTIL_H_
