#include "query/slowlog/cleanup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tq::slowlog {
namespace {

TEST(CleanLogText, Table) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      // From a 4.0 slow command: session id and cluster-time signature.
      {R"(lsid: { id: UUID("9dd3a3d8-61a1-4b89-8d68-4a6e8ea04c3c") }, $clusterTime: { )"
       R"(clusterTime: Timestamp(1560855538, 1), signature: { hash: BinData(0, )"
       R"(0000000000000000000000000000000000000000), keyId: 0 } })",
       R"(lsid: { id: 0 }, $clusterTime: { clusterTime: Timestamp(1560855538, 1), )"
       R"(signature: { hash: BinData(0), keyId: 0 } })"},
      {R"(shardVersion: [ Timestamp(1, 2), ObjectId('5e3c9bc5b2cd0c4c1d6a8f1b') ], x: 1)",
       R"(shardVersion: [], x: 1)"},
      {R"(a: bindata(4, 'AAE='), b: BINDATA(5,x), c: Uuid('x'), d: SHARDVERSION: [1])",
       R"(a: BinData(0), b: BinData(0), c: 0, d: shardVersion: [])"},
      {R"(a: BinData(0, AA==), b: BinData(0, BB==))", R"(a: BinData(0), b: BinData(0))"},
      // Nothing to do: quotes stay as they are.
      {R"({ name: "O'Brien", tag: 'x' })", R"({ name: "O'Brien", tag: 'x' })"},
      {R"(a: BinData(), b: UUID())", R"(a: BinData(), b: UUID())"},
      {"unterminated BinData(0, AAAA", "unterminated BinData(0, AAAA"},
      {"", ""},
      // Bytes that are not UTF-8 are matched like any other.
      {"BinData(0, \xff\xfe)", "BinData(0)"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanLogText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tq::slowlog
