/*
 * Runs ScanWords over a table of login messages with one pattern and compares the whole optional,
 * so that a failed match and an empty word list stay distinct.
 */
#include "query/slowlog/scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace tq::slowlog {
namespace {

using Words = std::optional<std::vector<std::string_view>>;

TEST(ScanWords, PrincipalPattern) {
  const std::string_view pattern = " Successfully authenticated as principal %s on %s";
  struct Case {
    std::string_view text;
    Words want;
  };
  // In the case without a principal, "on" is read as the first word; the pattern's own "on" then
  // meets "admin" and fails.
  const std::vector<Case> cases = {
      {" Successfully authenticated as principal __system on local", Words({"__system", "local"})},
      // 4.0 and later name the client after the database.
      {" Successfully authenticated as principal service-user on Main from client "
       "10.118.21.82:18194",
       Words({"service-user", "Main"})},
      {" Successfully authenticated as principal  bob \ton  admin", Words({"bob", "admin"})},
      {" Successfully authenticated as principal bob on ", std::nullopt},
      {" Successfully authenticated as principal bob on", std::nullopt},
      {" Successfully authenticated as principal bob", std::nullopt},
      {" Successfully authenticated as principal  on admin", std::nullopt},
      {"Successfully authenticated as principal bob on admin", std::nullopt},
      {" successfully authenticated as principal bob on admin", std::nullopt},
      {" Successfully authenticated as user bob on admin", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanWords(c.text, pattern), c.want) << c.text;
  }
  // The first "%s" stops at the newline, where the second finds no word.
  EXPECT_EQ(ScanWords("a\nb", "%s%s"), std::nullopt);
  // An empty pattern matches and yields an empty list, not nullopt.
  EXPECT_EQ(ScanWords("anything", ""), Words(std::vector<std::string_view>{}));
}

}  // namespace
}  // namespace tq::slowlog
