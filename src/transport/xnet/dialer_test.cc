// The direct dialer and connections with deadlines, against loopback servers.
#include "transport/xnet/dialer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <thread>

#include "foundation/log/capture.h"
#include "support/daemon_peer.h"
#include "support/loopback_server.h"
#include "support/socks_peer.h"

namespace tq::xnet {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using ::testing::HasSubstr;

// Deadlines are points in time, so each operation needs a fresh call; a stored value would keep
// running down.
Deadline In(milliseconds d) { return steady_clock::now() + d; }

// Covers the whole path with a null context: dial, write, read back, then the socket options as
// the kernel reports them.
TEST(DialTest, ConnectsAndEchoes) {
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo.ok()) << echo.error().text();
  auto conn = Dial(nullptr, "tcp", (*echo)->addr(), kConnectTimeout);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_EQ((*conn)->RemoteAddr(), (*echo)->addr());
  ASSERT_TRUE((*conn)->Write("ping", {In(milliseconds(5000))}).ok());
  char buf[4];
  ASSERT_TRUE((*conn)->ReadFull(buf, 4, {In(milliseconds(5000))}).ok());
  EXPECT_EQ(std::string(buf, 4), "ping");

  // Keep-alive with a period of 3/4 of the connect timeout, in whole seconds (22.5 s -> 23 s).
  int fd = (*conn)->Socket().native_handle();
  int on = 0, idle = 0;
  socklen_t len = sizeof on;
  getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  // getsockopt writes the size it used back into `len`, so it is set again before the next call.
  len = sizeof idle;
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 23);
}

TEST(DialTest, NamesAndIPv6) {
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo.ok());
  // A name goes through Resolve. Should "localhost" give an IPv6 address first, that attempt has
  // to fail and the loop move on, since the peer must be the address the server reports.
  auto by_name =
      Dial(nullptr, "tcp", "localhost:" + std::to_string((*echo)->port()), std::chrono::seconds(5));
  ASSERT_TRUE(by_name.ok()) << by_name.error().text();
  EXPECT_EQ((*by_name)->RemoteAddr(), (*echo)->addr());

  auto echo6 = support::EchoServer::Start(/*ipv6=*/true);
  ASSERT_TRUE(echo6.ok()) << echo6.error().text();
  auto v6 = Dial(nullptr, "tcp6", (*echo6)->addr(), std::chrono::seconds(5));
  ASSERT_TRUE(v6.ok()) << v6.error().text();
  EXPECT_EQ((*v6)->RemoteAddr(), (*echo6)->addr());
  // The server is listening, so this failure comes from the family check on the literal and not
  // from the network.
  auto wrong_family = Dial(nullptr, "tcp4", (*echo6)->addr(), std::chrono::seconds(5));
  ASSERT_FALSE(wrong_family.ok());
  EXPECT_EQ(wrong_family.error().text(),
            "dial tcp4 " + (*echo6)->addr() + ": no suitable address found");
}

TEST(DialTest, FailuresAndTheirLogLine) {
  // Capturing starts before the dials, because the log lines are checked as well as the errors.
  log::ScopedCapture logs;
  support::RefusingPort refusing;
  std::string addr = refusing.addr();
  struct Case {
    std::string network;
    std::string address;
    std::string err;
  };
  // Only the first case reaches the network. The others stop at successive checks in DialTcp: the
  // network name, the host and port split, the digits of the port and its upper limit of 65535.
  const Case cases[] = {
      {"tcp", addr, "dial tcp " + addr + ": connect: connection refused"},
      {"udp", "127.0.0.1:1", "dial udp 127.0.0.1:1: unknown network udp"},
      {"tcp", "127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"tcp", "127.0.0.1:http", "dial tcp: lookup tcp/http: unknown port"},
      {"tcp", "127.0.0.1:70000", "dial tcp: lookup tcp/70000: unknown port"},
  };
  for (const Case& c : cases) {
    auto conn = Dial(nullptr, c.network, c.address, kConnectTimeout);
    ASSERT_FALSE(conn.ok()) << c.address;
    EXPECT_EQ(conn.error().text(), c.err);
  }
  std::vector<std::string> lines = logs.Lines();
  // One line for each failed dial, including those refused before a socket was opened.
  ASSERT_EQ(lines.size(), std::size(cases));
  EXPECT_THAT(lines[0], ::testing::StartsWith("[DEBUG] "));
  // Matches only the end, as the text before it varies with the process. "false" stands for the
  // null context, and "0s" is the fixed second timeout that Dial logs.
  EXPECT_THAT(lines[0],
              ::testing::EndsWith("] Dial(false, tcp, " + addr + ", 30s, 0s) failed: dial tcp " +
                                  addr + ": connect: connection refused"));
}

TEST(DialTest, ConnectTimeoutEndsTheDial) {
  auto silent = support::LoopbackServer::StartUnaccepting();
  ASSERT_TRUE(silent.ok()) << silent.error().text();
  auto start = steady_clock::now();
  TimeoutDialer dialer(milliseconds(300));
  // This overload adds no deadline or canceler, leaving the dialer's 300 ms as the only limit.
  auto conn = dialer.Dial("tcp", (*silent)->addr());
  auto took = steady_clock::now() - start;
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text(), "dial tcp " + (*silent)->addr() + ": i/o timeout");
  EXPECT_TRUE(IsTimeout(conn.error()));
  // The lower bound shows that the dial really waited instead of failing at once; the upper one is
  // generous so that a slow machine still passes.
  EXPECT_GE(took, milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(DialTest, CancellationAndOverallDeadline) {
  auto silent = support::LoopbackServer::StartUnaccepting();
  ASSERT_TRUE(silent.ok());

  Canceler cancel;
  // Cancels from another thread while the dial is blocked. The connect timeout is 30 s, so ending
  // within 5 s can only be the cancellation's doing.
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel.Cancel(kit::Error("request canceled", kCanceledCode));
  });
  auto start = steady_clock::now();
  OpContext ctx{kNoDeadline, &cancel};
  auto conn = Dial(&ctx, "tcp", (*silent)->addr(), kConnectTimeout);
  // Joined before the assertions, since a fatal one returns from the test and destroying a
  // joinable thread would terminate the process.
  canceller.join();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text(), "dial tcp " + (*silent)->addr() + ": request canceled");
  EXPECT_TRUE(IsCanceled(conn.error()));
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));

  // A canceler's own deadline runs its action once and then counts as a cancellation.
  Canceler timed;
  int expired = 0;
  // At 100 ms this comes well before the 30 s connect timeout, so Run sets its timer for the
  // canceler's deadline and reports kCanceled, with the text given here, rather than "i/o
  // timeout".
  timed.SetDeadline(
      In(milliseconds(100)), [&] { ++expired; }, kit::Error("client timeout", kCanceledCode));
  OpContext timed_ctx{kNoDeadline, &timed};
  auto conn2 = Dial(&timed_ctx, "tcp", (*silent)->addr(), kConnectTimeout);
  ASSERT_FALSE(conn2.ok());
  EXPECT_EQ(conn2.error().text(), "dial tcp " + (*silent)->addr() + ": client timeout");
  EXPECT_EQ(expired, 1);
  EXPECT_TRUE(timed.Expired());
  // Dials again with the canceler already expired: it must fail without running the action a
  // second time, so the count stays at 1.
  auto conn3 = Dial(&timed_ctx, "tcp", (*silent)->addr(), kConnectTimeout);
  ASSERT_FALSE(conn3.ok());
  EXPECT_EQ(expired, 1);
}

// Asks for 4 bytes from servers that send none, send two and close, or send nothing and stay open,
// which leads to the three ways ReadFull tells a short stream apart.
TEST(ConnTest, ReadDeadlinesAndEndOfStream) {
  struct Case {
    std::string sends;  // what the server writes before it closes ("stall" keeps it open)
    std::string err;    // of ReadFull of 4 bytes
  };
  const Case cases[] = {
      {"", "EOF"},
      {"ab", "unexpected EOF"},
      {"stall", "i/o timeout"},
  };
  for (const Case& c : cases) {
    // The handler needs the server object, which exists only after Start returns. The pointer is
    // filled in before Dial, so it is set by the time a connection reaches the handler.
    support::LoopbackServer* raw = nullptr;
    auto server = support::LoopbackServer::Start([&c, &raw](int fd) {
      if (c.sends == "stall") {
        raw->Stall();
        return;
      }
      support::WriteAll(fd, c.sends);
    });
    ASSERT_TRUE(server.ok());
    raw = server->get();
    auto conn = Dial(nullptr, "tcp", (*server)->addr(), kConnectTimeout);
    ASSERT_TRUE(conn.ok());
    char buf[4];
    auto start = steady_clock::now();
    // The 200 ms matter only to the stalled server; the other two close the stream and end the
    // read earlier.
    kit::Status st = (*conn)->ReadFull(buf, 4, {In(milliseconds(200))});
    ASSERT_FALSE(st.ok());
    // A substring is enough for all three: the end-of-stream errors are bare words, while the
    // timeout has the operation and both addresses in front, checked in full below.
    EXPECT_THAT(st.error().text(), HasSubstr(c.err));
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
    if (c.sends == "stall") {
      EXPECT_EQ(st.error().text(), "read tcp " + (*conn)->LocalAddr() + "->" +
                                       (*conn)->RemoteAddr() + ": i/o timeout");
      // Run marks a connection broken when it cuts an operation short, which is why this is
      // checked for the stall alone.
      EXPECT_TRUE((*conn)->Broken());
    }
  }
}

}  // namespace
}  // namespace tq::xnet
