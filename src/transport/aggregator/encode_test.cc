/*
 * Pins the bytes and the text of both datagram formats and the way the encoders split a sample.
 * The free functions are called directly on hand-made values, the encoders through Collect, a sink
 * that keeps copies of what it is given. Numbers in text are judged in three ways: by a table of
 * lines, by reading them back, and against kit::FormatFloat on many generated values. The encoder
 * tests compare sizes, counts and unordered drops, so they do not depend on the order in which a
 * sample yields its points.
 */
#include "transport/aggregator/encode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kit/gotext.h"
#include "kit/panic.h"

namespace tq::aggregator {
namespace {

using telemetry::Observation;
using ::testing::UnorderedElementsAre;

// Built byte by byte because the expected datagrams contain zeros, at which a string made from a
// plain literal would end.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

Observation Obs(uint64_t host, uint32_t ts, std::string name, double value, char kind) {
  return Observation{host, std::move(name), value, static_cast<uint8_t>(kind), ts::Ts(ts), 0};
}

// Collects what an encoder hands out.
struct Collect : DatagramSink {
  std::vector<std::pair<std::string, size_t>> datagrams;
  std::vector<std::string> dropped;
  void OnDatagram(std::string_view bytes, size_t points) override {
    // The bytes have to be copied: the view is valid during the call only, and the encoder writes
    // its next datagram into the same buffer.
    datagrams.emplace_back(std::string(bytes), points);
  }
  void OnDropped(const telemetry::Specimen& p) override { dropped.push_back(p.Name.str()); }
};

// The host's eight bytes all differ, so a swapped byte order would show. The 't' value stays 1500
// in binary; only the text format divides it by 1000.
TEST(BinaryFormatTest, GoldenDatagram) {
  const std::vector<Observation> obs = {
      Obs(0x0102030405060708, 1609459200, "a.b", 0.5, 'g'),
      Obs(0x0102030405060708, 1609459200, "q", 1500, 't'),
  };
  std::string buf;
  ASSERT_EQ(encodeObservationsBinbuf(obs, kPacketDatagramSize, buf), 2u);
  const std::string want = Bytes({0x00, 0x28,  // total length 16 + 13 + 11 = 40
                                  0x00, 0x02,  // two observations
                                  0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // host
                                  0x5F, 0xEE, 0x66, 0x00,                          // 1609459200
                                  0x3F, 0xE0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0.5
                                  'g',  0x03, 'a',  '.',  'b',                     //
                                  0x40, 0x97, 0x70, 0x00, 0x00, 0x00, 0x00, 0x00,  // 1500
                                  't',  0x01, 'q'});
  EXPECT_EQ(buf, want);
}

TEST(BinaryFormatTest, PacksWhatFitsAndLeavesTheBufferWhenNothingFits) {
  // Each record of a 10-byte name takes 20 bytes: 16 + 24 * 20 = 496 <= 508 < 516.
  std::vector<Observation> obs;
  for (int i = 0; i < 30; ++i)
    obs.push_back(Obs(7, 9, "name.0000" + std::to_string(i % 10), i, 'c'));
  std::string buf;
  ASSERT_EQ(encodeObservationsBinbuf(obs, kPacketDatagramSize, buf), 24u);
  EXPECT_EQ(buf.size(), 496u);
  // 496 is 0x01F0. Where char is signed, the low byte 0xF0 would read as a negative number without
  // the casts.
  EXPECT_EQ((static_cast<unsigned char>(buf[0]) << 8) | static_cast<unsigned char>(buf[1]), 496);

  // Names longer than the length byte can say are refused even where the size would allow it
  // (up to 482 bytes in a packet, more in a stream); 483 bytes never fit a packet.
  const std::vector<Observation> over = {Obs(1, 1, std::string(483, 'x'), 1, 'g')};
  const std::vector<Observation> long_name = {Obs(1, 1, std::string(256, 'x'), 1, 'g')};
  // Some text to begin with, so that a refused call that cleared or resized the buffer would be
  // noticed.
  std::string untouched = "keep";
  EXPECT_EQ(encodeObservationsBinbuf(long_name, kPacketDatagramSize, untouched), 0u);
  EXPECT_EQ(encodeObservationsBinbuf(over, kPacketDatagramSize, untouched), 0u);
  EXPECT_EQ(untouched, "keep");
  EXPECT_EQ(encodeObservationsBinbuf(long_name, kStreamDatagramSize, untouched), 0u);
  EXPECT_EQ(encodeObservationsBinbuf({}, kPacketDatagramSize, untouched), 0u);
  EXPECT_EQ(untouched, "keep");
  const std::vector<Observation> fits255 = {Obs(1, 1, std::string(255, 'x'), 1, 'g')};
  // `buf` still holds the 496 bytes from above and must shrink to 281, since its size is the
  // datagram's length.
  ASSERT_EQ(encodeObservationsBinbuf(fits255, kPacketDatagramSize, buf), 1u);
  // The first record starts at 16 and its length byte follows 8 value bytes and the kind letter.
  // 255 is the largest value that byte can hold.
  EXPECT_EQ(static_cast<unsigned char>(buf[16 + 9]), 255);
  EXPECT_EQ(buf.size(), 16u + 10 + 255);
}

TEST(BinaryFormatTest, NameLimits) {
  EXPECT_TRUE(BinaryNameFits(std::string(255, 'x'), kPacketDatagramSize));
  EXPECT_FALSE(BinaryNameFits(std::string(256, 'x'), kPacketDatagramSize));
  EXPECT_FALSE(BinaryNameFits(std::string(256, 'x'), kStreamDatagramSize));
  // An empty name is fine in binary, where the length is written out; the text format refuses it.
  EXPECT_TRUE(BinaryNameFits("", kPacketDatagramSize));
  // A three-byte name needs 16 + 10 + 3 = 29 bytes, so 28 is one short.
  EXPECT_FALSE(BinaryNameFits("abc", 28));
  EXPECT_TRUE(BinaryNameFits("abc", 29));
}

TEST(BinaryEncoderTest, SplitsSamplesAndDropsOnlyNamesThatCannotGo) {
  telemetry::Sample s = telemetry::NewSample(42, ts::Ts(1000));
  // Names of 18 bytes make equal records. An over-long name that comes up between them closes the
  // datagram before it is full, so the number of datagrams depends on the order of the points and
  // only a lower bound is checked: five datagrams hold at most 85 points, hence six.
  for (int i = 0; i < 100; ++i) s.Add("metric.number." + std::to_string(1000 + i), i, 'g');
  s.Add(std::string(300, 'L'), 1, 'g');  // longer than the length byte
  s.Add(std::string(483, 'H'), 1, 'g');  // longer than any packet
  Collect got;
  BinaryEncoder enc(kPacketDatagramSize);
  enc.Encode(s, got);
  EXPECT_THAT(got.dropped, UnorderedElementsAre(std::string(300, 'L'), std::string(483, 'H')));
  size_t points = 0;
  for (const auto& [bytes, n] : got.datagrams) {
    EXPECT_LE(bytes.size(), kPacketDatagramSize);
    // The length and the count in the header must match what the sink was told.
    EXPECT_EQ((static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1]),
              static_cast<int>(bytes.size()));
    EXPECT_EQ((static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3]),
              static_cast<int>(n));
    points += n;
  }
  EXPECT_EQ(points, 100u);
  // 100 records of 28 bytes, at most 17 per datagram (16 + 17 * 28 = 492).
  EXPECT_GE(got.datagrams.size(), 6u);

  // An empty sample gives nothing.
  Collect none;
  // The same encoder is used again on purpose of the check: points left over from the sample
  // before would turn up here.
  enc.Encode(telemetry::NewSample(1, ts::Ts(1)), none);
  EXPECT_TRUE(none.datagrams.empty());
}

// The values reach each way of placing the decimal point: 1e-7 needs zeros in front, 1e21 zeros
// behind, and 123.456 has the point among its digits. The largest host shows that all 20 digits
// are written, and host 0 that the field is left out.
TEST(TextFormatTest, Lines) {
  struct Case {
    uint64_t host;
    double value;
    char kind;
    std::string want;
  } cases[] = {
      {0, 0.5, 'g', "a.b 0.5 g"},
      {7, 1500, 't', "7 a.b 1.5us t"},
      {7, 1234, 't', "7 a.b 1.234us t"},
      {0, 3, 'c', "a.b 3 c"},
      {18446744073709551615ull, 42, 'd', "18446744073709551615 a.b 42 d"},
      {0, 1e21, 'g', "a.b 1000000000000000000000 g"},
      {0, 1e23, 'g', "a.b 100000000000000000000000 g"},  // shortest digits, then zeros
      {0, 1.5e300, 'g', "a.b 15" + std::string(299, '0') + " g"},
      {0, 1e-7, 'g', "a.b 0.0000001 g"},
      {0, 123.456, 'g', "a.b 123.456 g"},
      {0, 1.0 / 3, 'g', "a.b 0.3333333333333333 g"},
      {0, -2.25, 'g', "a.b -2.25 g"},
      {0, 0, 'g', "a.b 0 g"},
      {0, -0.0, 'g', "a.b -0 g"},
      {0, 5e-324, 'g', "a.b 0." + std::string(323, '0') + "5 g"},
      {0, std::numeric_limits<double>::quiet_NaN(), 'g', "a.b NaN g"},
      {0, std::numeric_limits<double>::infinity(), 'g', "a.b +Inf g"},
      {0, -std::numeric_limits<double>::infinity(), 'c', "a.b -Inf c"},
  };
  for (const Case& c : cases) {
    // Text already in the buffer must survive, because TextEncoder builds a datagram by appending
    // line after line.
    std::string buf = "prefix|";
    EXPECT_EQ(encodeObservation(c.host, "a.b", c.value, static_cast<uint8_t>(c.kind), buf),
              "prefix|" + c.want);
  }
}

TEST(TextFormatTest, FixedTextReadsBackExactly) {
  // 9007199254740993 has no double of its own; the literal is already rounded, and it is the
  // rounded value that must read back. The others include both ends of the normal range.
  for (double v : {0.1, 2.0 / 3, 1e-300, 6.02214076e23, 123456789.123456789, 9007199254740993.0,
                   std::numeric_limits<double>::max(), std::numeric_limits<double>::min()}) {
    std::string buf;
    encodeObservation(0, "n", v, 'g', buf);
    // Cuts off "n " in front and " g" behind, four characters in all.
    const std::string num = buf.substr(2, buf.size() - 4);
    EXPECT_EQ(num.find('e'), std::string::npos) << num;
    EXPECT_EQ(std::stod(num), v) << num;
  }
}

TEST(TextFormatTest, ValuesMatchGoFixedFormatting) {
  // A fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    // Random bits spread the values over the whole range of exponents. The few that are NaN or
    // infinite are skipped, as the table in Lines covers them.
    double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    // Every other round uses a multiple of 1/8 from -125000 up to 124999.875, a size that random
    // bits seldom give. The cast to a signed type comes before the subtraction, which would
    // otherwise wrap around.
    if (i % 2 == 0) v = static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000) / 8;
    std::string buf;
    encodeObservation(0, "n", v, 'g', buf);
    ASSERT_EQ(buf, "n " + kit::FormatFloat(v, 'f', -1) + " g");
  }
}

TEST(TextFormatTest, UnknownKindPanics) {
  std::string buf;
  try {
    encodeObservation(0, "a.b", 1, 'x', buf);
    FAIL() << "no panic";
  } catch (const kit::Panic& p) {
    // The letter follows "type" without a blank.
    EXPECT_EQ(p.text(), "unimplemented typex");
  }
}

TEST(TextEncoderTest, WritesAtTheFlushSizeAndEndsTheSampleWithALineFeed) {
  telemetry::Sample s = telemetry::NewSample(0, ts::Ts(5));
  // Lines of 44 bytes: a 40-byte name, a blank, a one-digit value, a blank and 'g'.
  for (int i = 0; i < 25; ++i) {
    std::string name = "m." + std::string(34, 'x') + std::to_string(1000 + i);
    // One-digit values keep the lines equally long, so the sizes below hold in whatever order the
    // points come.
    s.Add(name, i % 10, 'g');
  }
  s.Add("bad name", 1, 'g');
  s.Add("bad\nname", 1, 'g');
  s.Add("", 1, 'g');
  Collect got;
  TextEncoder enc;
  enc.Encode(s, got);
  // Dropped names take no room in the buffer and are not counted as points, so they do not disturb
  // the sizes below.
  EXPECT_THAT(got.dropped, UnorderedElementsAre("bad name", "bad\nname", ""));
  // Eleven lines and ten line feeds are 494 bytes; the twelfth line makes 539 >= 508, written
  // without a final line feed. The last line of the sample goes alone, ending with one.
  ASSERT_EQ(got.datagrams.size(), 3u);
  EXPECT_EQ(got.datagrams[0].second, 12u);
  EXPECT_EQ(got.datagrams[0].first.size(), 12u * 44 + 11);
  EXPECT_NE(got.datagrams[0].first.back(), '\n');
  EXPECT_EQ(got.datagrams[1].second, 12u);
  EXPECT_EQ(got.datagrams[1].first.size(), 539u);
  // Two datagrams of 12 lines leave one of the 25, which is 44 bytes and its line feed.
  EXPECT_EQ(got.datagrams[2].second, 1u);
  EXPECT_EQ(got.datagrams[2].first.size(), 45u);
  EXPECT_EQ(got.datagrams[2].first.back(), '\n');
}

// Hyphens and dots become underscores and capitals become small letters, so an agent name with a
// dot still makes up a single component of the metric name.
TEST(SelfMetricTest, NameIsScrubbed) {
  EXPECT_EQ(SelfMetricName("tq-mongo-metrics"), "agents.tq_mongo_metrics.metrics_sent.count");
  EXPECT_EQ(SelfMetricName("My.Agent"), "agents.my_agent.metrics_sent.count");
}

}  // namespace
}  // namespace tq::aggregator
