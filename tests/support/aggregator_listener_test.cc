/*
 * Checks the two decoders on good and broken input, then runs the listener against a real UDP
 * socket. The listener tests send with plain sendto and use the wait methods to learn when the
 * receiving thread has stored the datagrams, before they look at the results or the record file.
 */
#include "support/aggregator_listener.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace tq::support {
namespace {

using ::testing::HasSubstr;

// Builds a string from byte values; unlike a string literal it keeps zero bytes in the middle.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// One point "ab" = 2.0 (0x4000000000000000), kind 'c', host 9, second 0x01020304.
const std::string kOnePoint =
    Bytes({0x00, 0x1C, 0x00, 0x01, 0, 0, 0, 0, 0,   0,    0,   9,  0x01, 0x02, 0x03, 0x04,  //
           0x40, 0,    0,    0,    0, 0, 0, 0, 'c', 0x02, 'a', 'b'});

// The length field of kOnePoint is 0x1C = 28: 16 bytes of header, 10 fixed bytes of record and 2
// of name.
TEST(AggregatorDecodeTest, Binary) {
  auto points = DecodeBinaryDatagram(kOnePoint);
  ASSERT_TRUE(points.ok()) << points.error().text();
  EXPECT_THAT(*points, ::testing::ElementsAre(AggregatorPoint{9, 0x01020304, "ab", 2.0, 'c'}));
  EXPECT_TRUE(LooksBinary(kOnePoint));

  // Each case breaks one check, in the order the decoder makes them: header size, length field,
  // fixed part, name, leftover bytes. The length field must be right in the last three, or they
  // would stop at the second check.
  struct Case {
    std::string datagram, error;
  } bad[] = {
      {kOnePoint.substr(0, 10), "shorter than the header"},
      {kOnePoint + "x", "length field 28 but 29 bytes"},
      {Bytes({0x00, 0x10, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "record past the end"},
      // A length byte that claims more name than there is.
      {Bytes({0x00, 0x1C, 0x00, 0x01, 0, 0, 0, 0, 0,   0,    0,   9,  0, 0, 0, 0,  //
              0,    0,    0,    0,    0, 0, 0, 0, 'g', 0x05, 'a', 'b'}),
       "name of 5 bytes past the end"},
      {Bytes({0x00, 0x1C, 0x00, 0x00, 0, 0, 0, 0, 0,   0,    0,   9,  0, 0, 0, 0,  //
              0,    0,    0,    0,    0, 0, 0, 0, 'g', 0x02, 'a', 'b'}),
       "12 bytes after the 0 points"},
  };
  for (const Case& c : bad) {
    auto r = DecodeBinaryDatagram(c.datagram);
    ASSERT_FALSE(r.ok()) << c.error;
    // Compared by substring, so the wording around it, such as the point's offset, may change.
    EXPECT_THAT(r.error().text(), HasSubstr(c.error));
  }
}

// Covers lines without and with a host, a duration (1.5 us becomes 1500 ns), a negative value and
// a last line without '\n'.
TEST(AggregatorDecodeTest, Text) {
  auto points = DecodeTextDatagram("a.b 0.5 g\n7 c.d 1.5us t\n12 e -3 c");
  ASSERT_TRUE(points.ok()) << points.error().text();
  EXPECT_THAT(*points, ::testing::ElementsAre(AggregatorPoint{0, 0, "a.b", 0.5, 'g'},
                                              AggregatorPoint{7, 0, "c.d", 1500, 't'},
                                              AggregatorPoint{12, 0, "e", -3, 'c'}));
  EXPECT_FALSE(LooksBinary("a.b 0.5 g\n"));
  // The single '\n' is taken off as the final one, which leaves no lines and no error.
  auto empty = DecodeTextDatagram("\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // The double blank yields four fields, so it reaches the empty-field check; the empty line in
  // the middle yields one field and fails on the count.
  struct Case {
    std::string datagram, error;
  } bad[] = {
      {"a.b 0.5\n", "line 1: 2 fields"},
      {"a.b 0.5 g\n\nc 1 g\n", "line 2: 1 fields"},
      {"a.b  0.5 g", "empty field"},
      {"a.b 1e5 g", "bad value"},  // the format has no exponents
      {"a.b 1.5 t", "duration without \"us\""},
      {"a.b 1 x", "bad kind"},
      {"x7 a.b 1 g", "bad host"},
      {"1 2 a.b 1 g", "5 fields"},
  };
  for (const Case& c : bad) {
    auto r = DecodeTextDatagram(c.datagram);
    ASSERT_FALSE(r.ok()) << c.datagram;
    EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.datagram;
  }
}

// Sends a good binary datagram, a text one with an unknown kind and an empty one over one socket,
// with the format left at kAuto so that both decoders are chosen by content.
TEST(AggregatorListenerTest, KeepsBadDatagramsWithTheirError) {
  auto listener = AggregatorListener::Start();
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  EXPECT_THAT((*listener)->addr(), ::testing::StartsWith("127.0.0.1:"));

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((*listener)->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const std::string& d : {kOnePoint, std::string("a.b 1 x\n"), std::string()}) {
    ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  }
  close(fd);
  // Two, not three: the bad datagram counts here, the empty one does not. It may still be on its
  // way at this point, so the test does not check its count.
  ASSERT_TRUE((*listener)->WaitForDatagrams(2, std::chrono::seconds(10)));
  const auto got = (*listener)->Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].format, DatagramFormat::kBinary);
  EXPECT_EQ(got[0].points.size(), 1u);
  EXPECT_EQ(got[1].format, DatagramFormat::kText);
  EXPECT_THAT(got[1].error, HasSubstr("bad kind"));
  // Still 1 after Take, which removes the datagrams but not the counts.
  EXPECT_EQ((*listener)->bad_datagrams(), 1u);
  EXPECT_TRUE((*listener)->Points().empty());  // taken

  // Only loopback addresses are listened on.
  AggregatorListener::Options elsewhere;
  elsewhere.host = "10.1.2.3";
  EXPECT_FALSE(AggregatorListener::Start(elsewhere).ok());
}

// Checks the file while the listener is still running, so the lines must have been flushed and not
// merely buffered.
TEST(AggregatorListenerTest, RecordsEveryPointAsALineAtOnce) {
  const std::string file = ::testing::TempDir() + "aggregator_record_test.tsv";
  // The listener opens the file for appending; lines left from an earlier run would spoil the
  // count below.
  std::remove(file.c_str());
  AggregatorListener::Options options;
  options.record_file = file;
  auto listener = AggregatorListener::Start(options);
  ASSERT_TRUE(listener.ok()) << listener.error().text();

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((*listener)->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With after below, this brackets the arrival second of the text points, which cannot be known
  // exactly.
  const auto before = std::chrono::system_clock::now();
  // A binary datagram (its own time stamp) and a text one (the arrival second).
  for (const std::string& d : {kOnePoint, std::string("9 x.y 1500000 g\nz 0.25 d")}) {
    ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  }
  close(fd);
  // One point from the binary datagram and two from the text one.
  ASSERT_TRUE((*listener)->WaitForPoints(3, std::chrono::seconds(10)));
  const auto after = std::chrono::system_clock::now();

  std::ifstream in(file);  // written before the points counted as received
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  // 0x01020304 is 16909060 in decimal: the datagram's own time stamp, not the arrival second.
  EXPECT_EQ(lines[0], "16909060\t9\tab\tc\t2");
  const auto second = [](auto t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  // Both text lines came in one datagram and share its arrival second, so this prefix length
  // serves for lines[2] as well.
  const std::string text_time = lines[1].substr(0, lines[1].find('\t'));
  EXPECT_GE(std::stoll(text_time), second(before));
  EXPECT_LE(std::stoll(text_time), second(after));
  // 1500000 is written with an exponent in the %v form, although the text datagram itself may not
  // use one.
  EXPECT_EQ(lines[1].substr(text_time.size()), "\t9\tx.y\tg\t1.5e+06");
  EXPECT_EQ(lines[2].substr(text_time.size()), "\t0\tz\td\t0.25");
  std::remove(file.c_str());

  // The directory does not exist, so the file cannot be opened and Start must fail rather than run
  // without a record.
  options.record_file = "/nonexistent/dir/record.tsv";
  EXPECT_FALSE(AggregatorListener::Start(options).ok());
}

}  // namespace
}  // namespace tq::support
