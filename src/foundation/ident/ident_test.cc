#include "foundation/ident/ident.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>

#include "fmt/core.h"
#include "foundation/ident/md5.h"

namespace tq::ident {
namespace {

// Expected ids are the first 16 hex digits of `printf '%s' TEXT | md5sum`.
TEST(IdentTest, IDFromStringIsTheFirstEightMd5BytesBigEndian) {
  struct Case {
    std::string text;
    uint64_t id;
  } cases[] = {
      {"", 0xd41d8cd98f00b204},
      {"login", 0xd56b699830e77ba5},
      {"malformed query", 0xd4b19dbe58d566ca},
      {"select * from t where a = ?", 0xe630d2feb6d5bb91},
      {std::string(2048, 'x'), 0xcfb767f225d58469},
      {"caf\xc3\xa9", 0x07117fe4a1ebd544},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IDFromString(c.text), c.id) << c.text.substr(0, 40);
  }
  EXPECT_EQ(fmt::format("{:016x}", IDFromString("caf\xc3\xa9")), "07117fe4a1ebd544");
}

// Every length around the 64-byte block and padding boundaries, against OpenSSL's EVP digest.
TEST(IdentTest, Md5AgreesWithEvpDigestAtEveryLength) {
  std::mt19937 rng(7);
  for (size_t len = 0; len < 300; ++len) {
    std::string s(len, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    unsigned char want[EVP_MAX_MD_SIZE];
    unsigned int want_len = 0;
    ASSERT_EQ(EVP_Digest(s.data(), s.size(), want, &want_len, EVP_md5(), nullptr), 1);
    ASSERT_EQ(want_len, 16u);
    const Md5Digest got = Md5(s);
    ASSERT_TRUE(std::equal(got.begin(), got.end(), want)) << "length " << len;
  }
}

}  // namespace
}  // namespace tq::ident
