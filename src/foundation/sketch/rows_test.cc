#include "foundation/sketch/rows.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace tq::lastseen {
namespace {

// Pages of [p, p + bytes) that hold memory of their own.
size_t ResidentPages(const void* p, size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(p) / page * page;
  const size_t len = reinterpret_cast<uintptr_t>(p) + bytes - start;
  std::vector<unsigned char> in((len + page - 1) / page);
  EXPECT_EQ(mincore(reinterpret_cast<void*>(start), len, in.data()), 0);
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

size_t RowsBytes(const Rows<uint64_t>& rows) { return rows.TotalCells() * sizeof(uint64_t); }

// A large sketch takes memory as its cells are written, and gives it back when cleared.
TEST(Rows, LargeRowsTakeMemoryOnlyWhereWritten) {
  Rows<uint64_t> rows(1000000);  // 7 rows of about 1.43 M cells: 80 MB
  const uint64_t* first = rows.Row(0);
  EXPECT_EQ(ResidentPages(first, RowsBytes(rows)), 0u);
  for (int r = 0; r < kRows; ++r) EXPECT_EQ(rows.At(r, 123456789), 0u);

  for (int r = 0; r < kRows; ++r) rows.At(r, 123456789) = 42;
  EXPECT_LE(ResidentPages(first, RowsBytes(rows)), size_t{kRows});
  EXPECT_EQ(rows.At(3, 123456789), 42u);

  Rows<uint64_t> moved = std::move(rows);
  EXPECT_EQ(moved.At(6, 123456789), 42u);
  moved.Clear();
  EXPECT_EQ(ResidentPages(first, RowsBytes(moved)), 0u);
  for (int r = 0; r < kRows; ++r) EXPECT_EQ(moved.At(r, 123456789), 0u);
}

TEST(Rows, SmallRowsStartEmptyAndClear) {
  Rows<uint32_t> rows(100);
  ASSERT_EQ(rows.TotalCells(), 149u + 151 + 157 + 163 + 167 + 173 + 179);
  for (int r = 0; r < kRows; ++r) {
    for (uint32_t i = 0; i < rows.Length(r); ++i) ASSERT_EQ(rows.Row(r)[i], 0u);
    rows.At(r, r + 1000) = 7;
  }
  rows.Clear();
  for (int r = 0; r < kRows; ++r) EXPECT_EQ(rows.At(r, r + 1000), 0u);
}

}  // namespace
}  // namespace tq::lastseen
