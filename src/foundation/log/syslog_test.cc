/*
 * Checks syslog delivery at two levels. The fixture's cases mostly log through the public print
 * functions after UseSyslog and read back what a test daemon recorded, including across its
 * restarts. The last case binds a plain datagram socket and compares the exact bytes the writer
 * sends. Since the daemon records lines in its own time, the fixture's cases wait for a line by
 * its text before comparing it.
 */
#include "foundation/log/syslog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "foundation/log/capture.h"
#include "foundation/log/log.h"
#include "support/syslog_peer.h"

namespace tq::log {
namespace {

using ::testing::HasSubstr;

// The daemon records "PRI|TAG|MESSAGE"; the message keeps the blank after the tag's colon.
std::function<bool(const std::string&)> Has(const std::string& text) {
  // The text is captured by copy, as the predicate outlives the argument it was made from. It
  // matches anywhere in the line, so each test looks for words that occur once.
  return [text](const std::string& line) { return line.find(text) != std::string::npos; };
}

class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peer = support::SyslogPeer::Start();
    ASSERT_TRUE(peer.ok()) << peer.error().text();
    peer_ = std::move(peer).value();
  }

  // The tests log from their own process, so this is the pid in both the tag and the line's
  // prefix.
  std::string Pid() const { return std::to_string(getpid()); }

  std::unique_ptr<support::SyslogPeer> peer_;
};

TEST_F(SyslogTest, LinesReachTheDaemonWithPriorityTagAndNoDateOfTheirOwn) {
  ScopedCapture restore(kInfo, Flags{true, true, false});
  ASSERT_TRUE(UseSyslog("tq-mongo-metrics_1234", {peer_->socket_path()}).ok());
  EXPECT_FALSE(GetFlags().date);
  EXPECT_FALSE(GetFlags().time);
  Printf("hello {}", 1);
  Warnln("second", "line");

  auto first = peer_->WaitForLine(Has("hello 1"));
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, "6|tq-mongo-metrics_1234[" + Pid() + "]:| [INFO] pid[" + Pid() + "] hello 1");
  auto second = peer_->WaitForLine(Has("second line"));
  ASSERT_TRUE(second.ok()) << second.error().text();
  // The warning goes out with priority 6 just like the info line; the level shows only in the
  // text.
  EXPECT_EQ(*second,
            "6|tq-mongo-metrics_1234[" + Pid() + "]:| [WARN] pid[" + Pid() + "] second line");
  SetOutput(nullptr);
}

// Outside text stays within its message; a stack the agent adds goes as a message a line.
TEST_F(SyslogTest, OutsideTextStaysInItsMessageAndAStackGoesLineByLine) {
  ScopedCapture restore(kInfo);
  ASSERT_TRUE(UseSyslog("tq-lines", {peer_->socket_path()}).ok());
  // The argument tries to start a line of its own with a newline, and to hide text with a carriage
  // return and an escape sequence.
  Printf("err: {}", "boom\n2026-01-01 00:00:00 [FATAL] forged\r\x1b[2K");
  WriteWithStack(kWarn, "[rerunner] boom", "#0 f at a.cc:1\n#1 g\n");

  auto err = peer_->WaitForLine(Has("err: "));
  ASSERT_TRUE(err.ok()) << err.error().text();
  // In the raw string the backslashes are real characters: the control characters must arrive
  // spelled out, within one message.
  EXPECT_EQ(*err, "6|tq-lines[" + Pid() + "]:| [INFO] pid[" + Pid() +
                      R"(] err: boom\n2026-01-01 00:00:00 [FATAL] forged\r\x1b[2K)");
  auto last = peer_->WaitForLine(Has("#1 g"));
  ASSERT_TRUE(last.ok()) << last.error().text();
  std::vector<std::string> lines = peer_->Lines();
  // Guards the iterator arithmetic below, which steps back three lines from the end.
  ASSERT_GE(lines.size(), 3u);
  const std::string head = "6|tq-lines[" + Pid() + "]:| ";
  // The stack's two lines follow their message in order, with the syslog tag but without a level
  // or pid prefix.
  EXPECT_THAT(std::vector<std::string>(lines.end() - 3, lines.end()),
              ::testing::ElementsAre(head + "[WARN] pid[" + Pid() + "] [rerunner] boom",
                                     head + "#0 f at a.cc:1", head + "#1 g"));
  SetOutput(nullptr);
}

TEST_F(SyslogTest, LinesAfterADaemonRestartStillArrive) {
  ScopedCapture restore(kInfo);
  ASSERT_TRUE(UseSyslog("tq-restart", {peer_->socket_path()}).ok());
  Print("before restart");
  // Proves that the first connection works before the daemon goes away.
  ASSERT_TRUE(peer_->WaitForLine(Has("before restart")).ok());

  ASSERT_TRUE(peer_->Stop().ok());
  Print("while stopped");  // lost: nobody listens; must neither hang nor crash
  auto restarted = peer_->Restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error().text();

  // The first of these has to find the new socket; all three must arrive, so the message that
  // triggers the reconnect is not lost either.
  for (int i = 0; i < 3; ++i) Printf("after restart {}", i);
  for (int i = 0; i < 3; ++i) {
    auto line = peer_->WaitForLine(Has("after restart " + std::to_string(i)));
    EXPECT_TRUE(line.ok()) << line.error().text();
  }
  SetOutput(nullptr);
}

TEST_F(SyslogTest, WriterReconnectsWhenTheSocketIsReplacedUnderAnOpenConnection) {
  kit::FakeClock clock;
  auto w = SyslogWriter::Dial("direct", 6, {peer_->socket_path()}, clock);
  ASSERT_TRUE(w.ok()) << w.error().text();
  ASSERT_TRUE((*w)->Write("one").ok());
  ASSERT_TRUE(peer_->WaitForLine(Has("one")).ok());
  // The writer is not told of the restart and still holds its old descriptor, so only a failing
  // send can make it dial again.
  ASSERT_TRUE(peer_->Restart().ok());
  // The old connection points at the stopped daemon; the write must go to the new one.
  EXPECT_TRUE((*w)->Write("two\n").ok());
  auto line = peer_->WaitForLine(Has("two"));
  ASSERT_TRUE(line.ok()) << line.error().text();
  // The newline given in the message ends the packet and is not part of the recorded text.
  EXPECT_EQ(*line, "6|direct[" + Pid() + "]:| two");
}

TEST(SyslogWriterTest, SendsOneDatagramPerMessageInTheLocalSyslogForm) {
  // The writer stamps messages in local time, so the zone is fixed to make the expected hours hold
  // on any machine.
  setenv("TZ", "UTC", 1);
  tzset();
  char dir[] = "/tmp/tq-syslogw-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/s.sock";
  const int srv = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // The socket must be bound before Dial, which connects at once. Datagrams then queue in the
  // kernel, so one thread can send both messages before reading either.
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  kit::FakeClock clock(kit::WallTime(std::chrono::seconds(1704164645)));  // 2024-01-02 03:04:05
  auto w = SyslogWriter::Dial("tq_1", 6, {path}, clock);
  ASSERT_TRUE(w.ok()) << w.error().text();
  ASSERT_TRUE((*w)->Write("[INFO] one").ok());
  // Ten days later the day has two digits: "Jan 12" against the blank-padded "Jan  2".
  clock.Advance(std::chrono::hours(24 * 10));
  ASSERT_TRUE((*w)->Write("two\n").ok());

  char buf[512];
  const std::string pid = std::to_string(getpid());
  // One recv takes one datagram, so reading exactly one message each time shows that they were not
  // joined.
  ssize_t n = recv(srv, buf, sizeof(buf), 0);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "<6>Jan  2 03:04:05 tq_1[" + pid + "]: [INFO] one\n");
  n = recv(srv, buf, sizeof(buf), 0);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "<6>Jan 12 03:04:05 tq_1[" + pid + "]: two\n");
  close(srv);
  // Closing a unix socket leaves its file behind, and rmdir needs an empty directory.
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace tq::log
