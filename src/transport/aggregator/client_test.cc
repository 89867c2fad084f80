/*
 * Checks how a client is chosen, what its errors say and how it sends, all through NewClient and
 * the Client interface. The construction tests compare whole error texts, so they pin both the
 * wording and the part of the address that is named. The datagram tests start a listener on a
 * loopback address, send to the address it reports and compare what arrives. The sink test reads
 * the process-wide buffer instead, which is emptied whenever a sink is made.
 */
#include "transport/aggregator/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/panic.h"
#include "support/aggregator_listener.h"

namespace tq::aggregator {
namespace {

using support::AggregatorListener;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::chrono::seconds kWait(10);

// Each of these fails while the client is being made, before anything is sent. "auto" with a
// leading '/' ends in the same error as "unix". For the UDP networks the text names the part at
// fault: the whole address when it cannot be split, the port alone when it is out of range, and
// the host without brackets when its family does not suit the network.
TEST(NewClientTest, ChoiceByNetworkAndAddress) {
  struct Case {
    std::string network, address, error;
  } cases[] = {
      {"auto", "/var/run/tq-aggregator/ipc.gob", "socket type not supported by OS"},
      {"unix", "127.0.0.1:8034", "socket type not supported by OS"},
      {"udp", "127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"udp", "127.0.0.1:99999", "address 99999: invalid port"},
      {"udp", "[::1", "address [::1: missing ']' in address"},
      {"udp", "127.0.0.1:no-such-service", "lookup udp/no-such-service: unknown port"},
      {"udp6", "127.0.0.1:8034", "address 127.0.0.1: no suitable address found"},
      {"udp4", "[::1]:8034", "address ::1: no suitable address found"},
  };
  for (const Case& c : cases) {
    auto client = NewClient(c.network, c.address);
    ASSERT_FALSE(client.ok()) << c.network << " " << c.address;
    EXPECT_EQ(client.error().text(), c.error) << c.network << " " << c.address;
  }
  // An unknown network throws instead of returning an error, so the result is discarded; reaching
  // FAIL means that the call returned.
  try {
    (void)NewClient("tcp", "127.0.0.1:8034");
    FAIL() << "no panic";
  } catch (const kit::Panic& p) {
    EXPECT_EQ(p.text(), "unsupported network type: tcp");
  }
}

// Addr gives the resolved destination, not the text passed in: the service name "domain" becomes
// 53 and an empty host becomes the loopback address. The names are looked up on the machine, so
// these cases need one that resolves "localhost" and "domain" to the values listed.
TEST(NewClientTest, UdpAddresses) {
  struct Case {
    std::string network, address, addr;
  } cases[] = {
      {"auto", "127.0.0.1:8034", "127.0.0.1:8034"},
      {"udp", "localhost:8034", "127.0.0.1:8034"},  // IPv4 first for "udp"
      {"udp4", "127.0.0.1:domain", "127.0.0.1:53"},
      {"udp6", "[::1]:8034", "[::1]:8034"},
      {"udp", ":8034", "127.0.0.1:8034"},
  };
  for (const Case& c : cases) {
    auto client = NewClient(c.network, c.address);
    ASSERT_TRUE(client.ok()) << c.address << ": " << client.error().text();
    EXPECT_EQ((*client)->Addr(), c.addr);
    EXPECT_TRUE((*client)->IsPacketOriented());
    EXPECT_TRUE((*client)->Close().ok());
    // A second Close is an error, not a silent success. The object itself stays valid after
    // closing, so Write can still be called and reports its failure in the status.
    EXPECT_THAT((*client)->Close().error().text(), HasSubstr("use of closed network connection"));
    const WriteResult w = (*client)->Write("x");
    ASSERT_FALSE(w.status.ok());
    EXPECT_THAT(w.status.error().text(), StartsWith("write udp "));
  }
}

// Three networks per host each send one filled and one empty datagram, so the listener must end up
// with three of each kind.
TEST(UdpClientTest, EachWriteIsOneDatagram) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    AggregatorListener::Options options;
    options.host = host;
    // A fresh listener for each host keeps the counts of one round out of the next.
    auto listener = AggregatorListener::Start(options);
    ASSERT_TRUE(listener.ok()) << listener.error().text();
    // The last network is the one restricted to the host's own family; the other one would fail to
    // resolve, as the cases of ChoiceByNetworkAndAddress show.
    for (const char* network : {"auto", "udp", std::string(host) == "::1" ? "udp6" : "udp4"}) {
      auto client = NewClient(network, (*listener)->addr());
      ASSERT_TRUE(client.ok()) << client.error().text();
      EXPECT_EQ((*client)->Addr(), (*listener)->addr());
      const std::string text = "a.b 1 g\n";
      const WriteResult w = (*client)->Write(text);
      ASSERT_TRUE(w.status.ok()) << w.status.error().text();
      EXPECT_EQ(w.n, text.size());
      const WriteResult probe = (*client)->Write("");  // the address probe: an empty datagram
      EXPECT_TRUE(probe.status.ok());
      EXPECT_TRUE((*client)->Close().ok());
    }
    // Write returns once the system has taken the datagram, not when the listener has read it, so
    // the test has to wait before it looks.
    ASSERT_TRUE((*listener)->WaitForDatagrams(3, kWait));
    for (const auto& d : (*listener)->Datagrams()) {
      EXPECT_EQ(d.bytes, "a.b 1 g\n");
      ASSERT_EQ(d.points.size(), 1u);
      EXPECT_EQ(d.points[0].name, "a.b");
    }
    // Empty datagrams arrive too; they are counted apart.
    for (int i = 0; i < 100 && (*listener)->empty_datagrams() < 3; ++i) {
      // At most 100 sleeps of 10 ms, about one second; the loop ends early once the third empty
      // datagram is counted.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ((*listener)->empty_datagrams(), 3u);
  }
}

// UDP over IPv4 carries at most 65507 bytes of data, so the system refuses 70000 at the call
// itself and nobody needs to listen on port 9.
TEST(UdpClientTest, OversizedDatagramIsAnError) {
  auto client = NewClient("udp", "127.0.0.1:9");
  ASSERT_TRUE(client.ok());
  const WriteResult w = (*client)->Write(std::string(70000, 'x'));
  ASSERT_FALSE(w.status.ok());
  // Only the start and the end of the text are matched, because the local port is chosen by the
  // system and differs from run to run.
  EXPECT_THAT(w.status.error().text(), StartsWith("write udp "));
  EXPECT_THAT(w.status.error().text(), HasSubstr("->127.0.0.1:9: message too long"));
}

TEST(UdpClientTest, BatchSendsInOrderAndReportsEachFailure) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    AggregatorListener::Options options;
    options.host = host;
    auto listener = AggregatorListener::Start(options);
    ASSERT_TRUE(listener.ok()) << listener.error().text();
    auto client = NewClient("udp", (*listener)->addr());  // a dual-stack socket for IPv4 too
    ASSERT_TRUE(client.ok()) << client.error().text();
    // The oversized one in the middle fails alone; those after it still go, in order.
    std::vector<std::string> texts = {"a 1 g\n", "b 2 g\n", std::string(70000, 'x'), "c 3 g\n"};
    for (int i = 0; i < 1100; ++i) texts.push_back("d " + std::to_string(i) + " g\n");
    // The views point into the strings of `texts`, so nothing may be added to it from here on: a
    // reallocation would leave them dangling.
    const std::vector<std::string_view> data(texts.begin(), texts.end());
    // WriteBatch requires one result slot for each datagram, here 4 + 1100 = 1104.
    std::vector<WriteResult> results(data.size());
    (*client)->WriteBatch(data, results);
    for (size_t i = 0; i < data.size(); ++i) {
      if (i == 2) continue;
      ASSERT_TRUE(results[i].status.ok()) << i << ": " << results[i].status.error().text();
      EXPECT_EQ(results[i].n, data[i].size()) << i;
    }
    ASSERT_FALSE(results[2].status.ok());
    EXPECT_THAT(results[2].status.error().text(),
                HasSubstr("->" + (*listener)->addr() + ": message too long"));
    // More than one system call's worth; a burst this size may overflow the listener's
    // socket buffer, so only the leading datagrams are checked on arrival.
    ASSERT_TRUE((*listener)->WaitForDatagrams(3, kWait));
    const auto got = (*listener)->Datagrams();
    EXPECT_EQ(got[0].bytes, "a 1 g\n");
    EXPECT_EQ(got[1].bytes, "b 2 g\n");
    // The refused text at index 2 leaves no gap, so the fourth entry of the batch is the third to
    // arrive.
    EXPECT_EQ(got[2].bytes, "c 3 g\n");

    EXPECT_TRUE((*client)->Close().ok());
    // On a closed client the batch must fill in an error for each entry, not just for the first
    // one.
    std::vector<WriteResult> closed(2);
    (*client)->WriteBatch(std::vector<std::string_view>{"x", "y"}, closed);
    for (const WriteResult& r : closed) {
      ASSERT_FALSE(r.status.ok());
      EXPECT_THAT(r.status.error().text(), HasSubstr("use of closed network connection"));
    }
  }
}

TEST(TestSinkTest, CollectsWritesInMemory) {
  // The sink's address wins over the network: with another address "tcp" would throw.
  auto first = NewClient("tcp", std::string(kTestSinkAddress));  // any network
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->Addr(), "dummy");
  EXPECT_TRUE((*first)->IsPacketOriented());
  // The count returned is that of the caller's bytes: 5 here, although the added line feed makes 6
  // in the buffer.
  EXPECT_EQ((*first)->Write("a 1 g").n, 5u);
  EXPECT_EQ((*first)->Write("").n, 0u);
  EXPECT_EQ((*first)->Write("b 2 g\n").n, 6u);
  EXPECT_EQ(TestSinkContents(), "a 1 g\nb 2 g\n");
  EXPECT_TRUE((*first)->Close().ok());
  auto second = NewClient("auto", std::string(kTestSinkAddress));  // clears the buffer
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(TestSinkContents(), "");
}

}  // namespace
}  // namespace tq::aggregator
