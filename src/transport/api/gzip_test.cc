/*
 * Exercises compression and decompression together: most bodies go through GzipBytes or a
 * GzipWriter and come back through unGzipPayload, and one test also reads them with a second
 * decoder. The writers share one process-wide idle compressor, so a test may start with whatever
 * compressor an earlier writer left there. The reuse and multi-task tests aim at that shared
 * state, and the last test fixes the exact error texts.
 */
#include "transport/api/gzip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "kit/task.h"
#include "support/api_standin.h"

namespace tq::api {
namespace {

TEST(Gzip, RoundTripsAtEveryLevel) {
  std::string data;
  // About 178 KB of text, so unGzipPayload, which grows its output by 64 KB a pass, has to go
  // round its inflate loop several times.
  for (int i = 0; i < 20000; ++i) data += "query " + std::to_string(i % 97) + ";";
  for (int level = -2; level <= 9; ++level) {
    SCOPED_TRACE(level);
    kit::Result<std::string> gz = GzipBytes(data, level);
    ASSERT_TRUE(gz.ok());
    // Another decoder reads it.
    EXPECT_EQ(support::ApiStandin::Gunzip(*gz).value(), data);
    EXPECT_EQ(unGzipPayload(*gz).value(), data);
  }
  // An empty body still yields a header and trailer from Close, so the reader sees a real member
  // and returns empty content instead of "EOF".
  EXPECT_EQ(unGzipPayload(GzipBytes("", -1).value()).value(), "");
}

TEST(Gzip, WriterTakesPieces) {
  GzipWriter w(kDefaultCompression);
  ASSERT_TRUE(w.ok());
  std::string data;
  for (int i = 0; i < 1000; ++i) {
    // The length is 0 at i = 0, 300, 600 and 900, which also covers Write's early return for empty
    // data.
    const std::string piece(i % 300, static_cast<char>('a' + i % 26));
    data += piece;
    ASSERT_TRUE(w.Write(piece).ok());
  }
  kit::Result<std::string> gz = w.Close();
  ASSERT_TRUE(gz.ok());
  EXPECT_EQ(unGzipPayload(*gz).value(), data);
}

// Writers reuse an idle compressor: whatever the writer before left behind (another level, a
// body cut off before Close) must not reach the next body.
TEST(Gzip, ReusedCompressorStartsEachBodyAfresh) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += "find " + std::to_string(i % 89) + ";";
  const std::string first = GzipBytes(data, kDefaultCompression).value();
  // The default level comes last, so its output is compared with `first` after other settings have
  // passed through the pool.
  for (int level : {9, -2, 0, kDefaultCompression}) {
    SCOPED_TRACE(level);
    {
      // Leaving the scope without Close makes the destructor hand back a compressor in mid-body;
      // the GzipBytes below asks for the same settings and can receive it.
      GzipWriter cut(level);
      ASSERT_TRUE(cut.ok());
      ASSERT_TRUE(cut.Write("a body that never ends " + data).ok());
    }
    const std::string gz = GzipBytes(data, level).value();
    EXPECT_EQ(unGzipPayload(gz).value(), data);
    if (level == kDefaultCompression) {
      EXPECT_EQ(gz, first) << "same input, same settings";
    }
  }
}

TEST(Gzip, WritersOnSeveralTasksAtOnce) {
  std::vector<kit::Task> tasks;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    tasks.push_back(kit::Go("gzip", [t, &wrong] {
      for (int i = 0; i < 40; ++i) {
        const std::string data(1000 + 100 * t + i, static_cast<char>('a' + t));
        // Even tasks use the default level and odd ones level 1, so a writer may find the idle
        // compressor busy or of other settings.
        kit::Result<std::string> gz = GzipBytes(data, t % 2 == 0 ? kDefaultCompression : 1);
        if (!gz.ok() || unGzipPayload(*gz).value_or("") != data) ++wrong;
      }
    }));
  }
  for (kit::Task& t : tasks) t.Join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Gzip, Errors) {
  EXPECT_EQ(GzipBytes("x", 10).error().text(), "gzip: invalid compression level: 10");
  EXPECT_EQ(GzipBytes("x", -3).error().text(), "gzip: invalid compression level: -3");

  const std::string gz = GzipBytes("hello, hello, hello", -1).value();
  std::string bad_crc = gz;
  // The trailer is four CRC bytes, then four length bytes; size - 6 is the third CRC byte, so the
  // length stays right and only the checksum fails.
  bad_crc[bad_crc.size() - 6] ^= 1;
  struct Case {
    std::string in;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF"},
      {"plain text", "gzip: invalid header"},
      {gz.substr(0, 5), "unexpected EOF"},
      {gz.substr(0, gz.size() - 3), "unexpected EOF"},
      {bad_crc, "gzip: invalid checksum"},
      {gz + "trailing", "gzip: invalid header"},
  };
  for (const Case& c : cases) {
    kit::Result<std::string> out = unGzipPayload(c.in);
    ASSERT_FALSE(out.ok()) << c.error;
    EXPECT_EQ(out.error().text(), c.error);
  }
  // Members one after the other read as one text.
  EXPECT_EQ(unGzipPayload(GzipBytes("ab", -1).value() + GzipBytes("cd", 9).value()).value(),
            "abcd");
}

}  // namespace
}  // namespace tq::api
