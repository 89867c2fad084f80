/*
 * Runs the path helpers over tables of inputs and wanted results, most of them edge cases: empty
 * pieces, dots that climb above the start, and origins with unbalanced brackets. A failing row
 * prints its input, so the tables can grow without naming each case.
 */
#include "foundation/common/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tq::common {
namespace {

// Expected values as Go's path.Join and path.Clean give them.
TEST(PathsTest, ReplacePathPart) {
  struct Case {
    const char* path;
    const char* part;
    const char* replacement;
    const char* want;
  };
  // The part is found as a plain substring, even inside an element: "log" in "/a/catalog/b" leaves
  // "/a/cata" and "/b" to be joined around "X". For "x/{RUNDIR}/y" the joined text is
  // "x//../..//y"; the first ".." removes "x" and the second stays, giving "../y".
  const Case cases[] = {
      {"/a/catalog/b", "log", "X", "/a/cata/X/b"},
      {"{RUNDIR}/tq-aggregator/ipc.gob", "{RUNDIR}", "/var/run/tessaloquin",
       "/var/run/tessaloquin/tq-aggregator/ipc.gob"},
      {"127.0.0.1:8034", "{RUNDIR}", "/x", "127.0.0.1:8034"},
      {"{RUNDIR}", "{RUNDIR}", "", ""},
      {"{RUNDIR}/../a/./b/", "{RUNDIR}", "/run", "/a/b"},
      {"x/{RUNDIR}/y", "{RUNDIR}", "../..", "../y"},
      {"a{R}b", "{R}", ".", "a/b"},
      {"/{R}", "{R}", "..", "/"},
      {"{R}{R}", "{R}", "z", "z/{R}"},
      {"a//b", "", "z", "a//b"},
      {"abc", "b", "", "a/c"},
      {"/", "/", "/", "/"},
      {"./{R}", "{R}", "./", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplacePathPart(c.path, c.part, c.replacement), c.want)
        << c.path << " " << c.part << " " << c.replacement;
  }
  EXPECT_THAT(ReplacePathPartSlice({"{RUNDIR}/a.sock", "127.0.0.1:8034"}, "{RUNDIR}", "/run"),
              ::testing::ElementsAre("/run/a.sock", "127.0.0.1:8034"));
  // An empty list comes back empty.
  EXPECT_THAT(ReplacePathPartSlice({}, "{RUNDIR}", "/run"), ::testing::IsEmpty());
}

TEST(PathsTest, CleanPath) {
  // In "a/../.." the first ".." removes "a" and the second has nothing left to remove, so it is
  // kept. Under a root it is dropped instead, as in "/a/b/../../..".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/..", "/"},
      {"a/../..", ".."},
      {"//a//b/", "/a/b"},
      {"a/./b/../../c", "c"},
      {"../../x/..", "../.."},
      {"/a/b/../../..", "/"},
      {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PathsTest, ScrubOriginTag) {
  // The wanted texts include the scrubbing: lower case, and one "_" for a run such as "::".
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"[fe80::1]:27017", "fe80_1"},
      {"dbhost:27017", "dbhost"},
      {"10.0.0.5:51234", "10_0_0_5"},
      {"DbHost", "dbhost"},
      {"[", ""},     // a lone "[" is kept, then scrubbed away
      {"[]:1", ""},  // "]" right after "[" encloses nothing
      {"[x", "x"},   // no "]": the whole text
      {"::1", ""},   // an unbracketed IPv6 address keeps the text before the first ":"
      {"app-1.example.com", "app_1_example_com"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ScrubOriginTag(in), want) << in;
}

}  // namespace
}  // namespace tq::common
