// The link on real unix sockets: a test peer dials (or, for the dialing side, listens) the way
// the sniffer agent does, and communication functions of the test report what they see.
#include "runtime/sniffer/link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/capture.h"
#include "foundation/log/log.h"
#include "kit/task.h"
#include "runtime/sniffer/gob_decoder.h"
#include "support/daemon_peer.h"

namespace tq::sniffer {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kWait = 10s;

// What the test's communication functions report, in order.
class Events {
 public:
  void Add(std::string e) { ch_.Send(std::move(e)); }
  // The next event, or "timeout".
  std::string Next(kit::Duration d = kWait) {
    std::string e;
    return ch_.RecvFor(d, &e) == kit::RecvStatus::kValue ? e : "timeout";
  }
  bool Quiet(kit::Duration d = 200ms) { return Next(d) == "timeout"; }

 private:
  kit::Chan<std::string> ch_{256};
};

// Reads the connection until its end; reports each chunk read and the end.
CommFunc Reader(Events& ev, std::string name, CommFuncExitcode at_end = CommFuncRestart) {
  return [&ev, name, at_end](const std::shared_ptr<Conn>& conn, kit::Signal&) {
    ev.Add(name + " start");
    char buf[256];
    for (;;) {
      kit::Result<size_t> n = conn->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      const std::string got(buf, *n);
      ev.Add(name + " read " + got);
      if (got == "done") return CommFuncDone;
      if (got == "exit") return CommFuncExitLink;
      if (got == "restart") return CommFuncRestart;
      if (kit::Status st = conn->Write("ack " + got); !st.ok()) break;
    }
    ev.Add(name + " end");
    return at_end;
  };
}

// Waits for the restart signal; reports its start and end.
CommFunc Waiter(Events& ev, std::string name) {
  return [&ev, name](const std::shared_ptr<Conn>&, kit::Signal& restart) {
    ev.Add(name + " start");
    restart.Wait();
    ev.Add(name + " restarted");
    return CommFuncRestart;
  };
}

// A peer of the link: dials, writes, reads.
class Peer {
 public:
  // Dials `path`, retrying until the link listens.
  static std::unique_ptr<Peer> Dial(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      kit::Result<std::shared_ptr<Conn>> c = sniffer::Dial(path);
      if (c.ok()) return std::make_unique<Peer>(*c);
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << c.error().text();
        return nullptr;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  explicit Peer(std::shared_ptr<Conn> c) : conn(std::move(c)) {
    timeval limit{10, 0};  // a test that waits for what never comes fails instead of hanging
    ::setsockopt(conn->fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  void Say(const std::string& text) { ASSERT_TRUE(conn->Write(text).ok()); }
  // What arrives within the wait; "EOF" at the end of the stream, "timeout" when nothing.
  std::string Hear() {
    pollfd p{conn->fd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return "timeout";
    char buf[256];
    kit::Result<size_t> n = conn->Read(buf, sizeof buf);
    if (!n.ok()) return n.error().text();
    return *n == 0 ? "EOF" : std::string(buf, *n);
  }

  std::shared_ptr<Conn> conn;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit::Result<std::string> dir = support::MakeTempDir("link");
    ASSERT_TRUE(dir.ok());
    root_ = *dir;
    path_ = root_ + "/agent_7/ipc";
  }
  void TearDown() override {
    for (kit::Task& t : tasks_) t.Join();
    support::RemoveTree(root_);
  }

  // Runs the link's body on a task the test joins at its end.
  LinkRunner Runner() {
    return [this](std::function<void()> body) {
      std::lock_guard lock(mu_);
      tasks_.push_back(kit::Go("link-body", std::move(body)));
    };
  }

  LinkChannels Listen(std::vector<CommFunc> funcs) {
    return ConnectAgents(path_, "", false, Runner(), std::move(funcs));
  }

  static bool Closed(BoolChan& ch, kit::Duration d = kWait) {
    bool v;
    return ch.RecvFor(d, &v) == kit::RecvStatus::kClosed;
  }

  std::string root_;
  std::string path_;
  std::mutex mu_;
  std::vector<kit::Task> tasks_;
};

TEST_F(LinkTest, NoFunctionsMeansNoLink) {
  bool ran = false;
  LinkChannels ch = ConnectAgents(path_, "", false, [&](std::function<void()>) { ran = true; }, {});
  EXPECT_EQ(ch.done->TryRecv(nullptr), kit::RecvStatus::kClosed);
  EXPECT_FALSE(ran);
  EXPECT_NE(::access((root_ + "/agent_7").c_str(), F_OK), 0);
}

TEST_F(LinkTest, MakesAPrivateDirectoryAndSocketAndReplacesAStaleFile) {
  path_ = root_ + "/run/agent_7/ipc";  // neither directory exists yet
  Events ev;
  LinkChannels ch = Listen({Reader(ev, "r")});
  std::unique_ptr<Peer> peer = Peer::Dial(path_);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(ev.Next(), "r start");
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/run").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
  ASSERT_EQ(::stat((root_ + "/run/agent_7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ch.stop->Close();
  ASSERT_TRUE(Closed(*ch.done));
  EXPECT_EQ(ev.Next(), "r end");

  // A later run finds a stale file where the socket goes and takes its place.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_TRUE(support::WriteTextFile(path_, "stale"));
  LinkChannels again = Listen({Reader(ev, "r2")});
  peer = Peer::Dial(path_);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(ev.Next(), "r2 start");
  again.stop->Send(true);  // a value asks for the stop too
  EXPECT_TRUE(Closed(*again.done));
}

TEST(LinkDeathTest, BadSocketDirectoriesEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"ipc", "^\\[FATAL\\] invalid socket path ipc\n"},
      {"./ipc", "^\\[FATAL\\] invalid socket path \\./ipc\n"},
      {"/ipc", "^\\[FATAL\\] invalid socket path /ipc\n"},
      {"/dev/null/sub/ipc",
       "^\\[FATAL\\] error creating run dir: mkdir /dev/null: not a directory\n"},
  };
  const CommFunc idle = [](const std::shared_ptr<Conn>&, kit::Signal& restart) {
    restart.Wait();
    return CommFuncRestart;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EXIT(
        {
          log::SetOutput(nullptr);
          log::SetLevel(log::kWarn);
          log::SetFlags({false, false, false});
          ConnectAgents(c.path, "", false, [](std::function<void()> body) { body(); }, {idle});
        },
        ::testing::ExitedWithCode(1), c.want);
  }
}

TEST_F(LinkTest, ANewPeerReplacesTheOldOneAndEveryFunctionStartsAgain) {
  Events ev;
  LinkChannels ch = Listen({Reader(ev, "r"), Waiter(ev, "w")});
  std::unique_ptr<Peer> first = Peer::Dial(path_);
  ASSERT_NE(first, nullptr);
  std::vector<std::string> got = {ev.Next(), ev.Next()};
  EXPECT_THAT(got, ::testing::UnorderedElementsAre("r start", "w start"));
  first->Say("one");
  EXPECT_EQ(ev.Next(), "r read one");
  EXPECT_EQ(first->Hear(), "ack one");

  std::unique_ptr<Peer> second = Peer::Dial(path_);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->Hear(), "EOF");
  // The old reader ends on the closed connection, its restart ends the waiter, and only then
  // do both start on the new connection.
  EXPECT_EQ(ev.Next(), "r end");
  EXPECT_EQ(ev.Next(), "w restarted");
  got = {ev.Next(), ev.Next()};
  EXPECT_THAT(got, ::testing::UnorderedElementsAre("r start", "w start"));
  second->Say("two");
  EXPECT_EQ(ev.Next(), "r read two");
  EXPECT_EQ(second->Hear(), "ack two");

  ch.stop->Close();
  EXPECT_TRUE(Closed(*ch.done));
  EXPECT_EQ(second->Hear(), "EOF");
  got = {ev.Next(), ev.Next()};
  EXPECT_THAT(got, ::testing::UnorderedElementsAre("r end", "w restarted"));
}

TEST_F(LinkTest, ARestartClosesTheConnectionAndThePeerCanComeBack) {
  Events ev;
  LinkChannels ch = Listen({Reader(ev, "r"), Waiter(ev, "w")});
  std::unique_ptr<Peer> peer = Peer::Dial(path_);
  ASSERT_NE(peer, nullptr);
  ev.Next();
  ev.Next();
  peer->Say("restart");
  EXPECT_EQ(ev.Next(), "r read restart");
  EXPECT_EQ(ev.Next(), "w restarted");
  EXPECT_EQ(peer->Hear(), "EOF");
  EXPECT_TRUE(ev.Quiet());  // nothing starts until a peer connects again

  peer = Peer::Dial(path_);
  ASSERT_NE(peer, nullptr);
  std::vector<std::string> got = {ev.Next(), ev.Next()};
  EXPECT_THAT(got, ::testing::UnorderedElementsAre("r start", "w start"));
  peer->Say("exit");  // a function can end the whole link
  EXPECT_EQ(ev.Next(), "r read exit");
  EXPECT_EQ(ev.Next(), "w restarted");
  EXPECT_TRUE(Closed(*ch.done));
  EXPECT_EQ(peer->Hear(), "EOF");
}

TEST_F(LinkTest, AFinishedFunctionLeavesTheConnectionToTheOthersAndTheLastEndsTheLink) {
  Events ev;
  CommFunc once = [&ev](const std::shared_ptr<Conn>&, kit::Signal&) {
    ev.Add("once");
    return CommFuncDone;
  };
  LinkChannels ch = Listen({once, Reader(ev, "r")});
  std::unique_ptr<Peer> peer = Peer::Dial(path_);
  ASSERT_NE(peer, nullptr);
  std::vector<std::string> got = {ev.Next(), ev.Next()};
  EXPECT_THAT(got, ::testing::UnorderedElementsAre("once", "r start"));
  peer->Say("still here");
  EXPECT_EQ(ev.Next(), "r read still here");
  EXPECT_EQ(peer->Hear(), "ack still here");

  // A new connection runs only the function that has not finished.
  peer = Peer::Dial(path_);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(ev.Next(), "r end");
  EXPECT_EQ(ev.Next(), "r start");
  EXPECT_TRUE(ev.Quiet());
  peer->Say("done");
  EXPECT_EQ(ev.Next(), "r read done");
  EXPECT_TRUE(Closed(*ch.done));
}

TEST_F(LinkTest, StopWithoutAPeerWakesTheListener) {
  Events ev;
  LinkChannels ch = Listen({Reader(ev, "r")});
  // Wait until it listens, then leave without serving anything.
  std::unique_ptr<Peer> peer = Peer::Dial(path_);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(ev.Next(), "r start");
  peer->conn->Close();
  EXPECT_EQ(ev.Next(), "r end");
  ch.stop->Close();
  EXPECT_TRUE(Closed(*ch.done, 2s));
}

TEST_F(LinkTest, TheSenderWritesRecordsAndAClosedRecordChannelEndsTheLink) {
  auto records = std::make_shared<kit::Chan<MetricAgentData>>(512);
  LinkChannels ch = Listen({GetMetricAgentDataSenderFunc(records)});
  std::unique_ptr<Peer> peer = Peer::Dial(path_);
  ASSERT_NE(peer, nullptr);
  const MetricAgentData a{MetricAgentDataServerInfo, "slowOpThresholdMs", "100"};
  const MetricAgentData b{MetricAgentDataServerInfo, "slowOpThresholdMs", "250"};
  records->Send(a);
  records->Send(b);
  GobDecoder dec(*peer->conn);
  MetricAgentData got;
  ASSERT_TRUE(dec.Decode(got).ok());
  EXPECT_EQ(got, a);
  ASSERT_TRUE(dec.Decode(got).ok());
  EXPECT_EQ(got, b);

  // A new connection gets a new stream, which defines the record type again. The sender of the
  // replaced connection learns of it only when it writes; the record it could not write goes
  // first on the new connection.
  std::unique_ptr<Peer> next = Peer::Dial(path_);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(peer->Hear(), "EOF");
  records->Send(a);
  GobDecoder dec2(*next->conn);
  ASSERT_TRUE(dec2.Decode(got).ok());
  EXPECT_EQ(got, a);

  records->Close();
  EXPECT_TRUE(Closed(*ch.done));
  EXPECT_EQ(next->Hear(), "EOF");
}

TEST_F(LinkTest, TheSenderRestartsWhenItCannotWrite) {
  log::ScopedCapture logs;
  auto records = std::make_shared<kit::Chan<MetricAgentData>>(512);
  Events ev;
  LinkChannels ch = Listen({GetMetricAgentDataSenderFunc(records), Waiter(ev, "w")});
  std::unique_ptr<Peer> peer = Peer::Dial(path_);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(ev.Next(), "w start");
  peer.reset();  // the peer goes away
  const MetricAgentData lost{MetricAgentDataServerInfo, "slowOpThresholdMs", "1"};
  records->Send(lost);
  EXPECT_EQ(ev.Next(), "w restarted");
  EXPECT_THAT(logs.LinesWithoutPid(),
              ::testing::Contains(HasSubstr("[WARN] error encoding attr:")));
  // The record that could not be written is the first the next peer gets.
  peer = Peer::Dial(path_);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(ev.Next(), "w start");
  GobDecoder dec(*peer->conn);
  MetricAgentData got;
  ASSERT_TRUE(dec.Decode(got).ok());
  EXPECT_EQ(got, lost);
  ch.stop->Close();
  EXPECT_TRUE(Closed(*ch.done));
}

TEST_F(LinkTest, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  log::ScopedCapture logs;
  Events ev;
  LinkChannels ch = Listen({Reader(ev, "r")});
  std::unique_ptr<Peer> probe = Peer::Dial(path_);  // listening now
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(ev.Next(), "r start");
  // Open the way for everyone, as if the modes had been loosened, to reach the peer check.
  for (const std::string& p : {root_, root_ + "/agent_7"}) ::chmod(p.c_str(), 0755);
  ::chmod(path_.c_str(), 0777);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path_.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As user "nobody" (system calls only, as befits a child of a threaded process): connect,
    // and report whether the link closes the connection without serving it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::_exit(11);
    }
    ::send(fd, "intruder", 8, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) ::_exit(12);
    char b;
    ::_exit(::read(fd, &b, 1) == 0 ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the link did not close the connection at once";
  // The served peer is untouched and no function saw the intruder.
  EXPECT_TRUE(ev.Quiet());
  probe->Say("hello");
  EXPECT_EQ(probe->Hear(), "ack hello");
  EXPECT_THAT(logs.LinesWithoutPid(),
              ::testing::Contains(HasSubstr("from uid 65534: not this agent's user or root")));
  ch.stop->Close();
  EXPECT_TRUE(Closed(*ch.done));
}

TEST_F(LinkTest, TheDialingSideRedialsAfterARestart) {
  ASSERT_EQ(::mkdir((root_ + "/agent_7").c_str(), 0700), 0);
  kit::Result<std::shared_ptr<Listener>> listener = Listener::Listen(path_);
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  Events ev;
  LinkChannels ch = ConnectAgents(path_, "", true, Runner(), {Reader(ev, "r")});
  for (int round = 0; round < 2; ++round) {
    kit::Result<std::shared_ptr<Conn>> served = (*listener)->Accept();
    ASSERT_TRUE(served.ok());
    Peer peer(*served);
    EXPECT_EQ(ev.Next(), "r start");
    peer.Say("hi");
    EXPECT_EQ(peer.Hear(), "ack hi");
    peer.conn->Close();  // the reader sees the end and asks for a restart
    EXPECT_EQ(ev.Next(), "r read hi");
    EXPECT_EQ(ev.Next(), "r end");
  }
  kit::Result<std::shared_ptr<Conn>> last = (*listener)->Accept();
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(ev.Next(), "r start");
  ch.stop->Close();
  EXPECT_TRUE(Closed(*ch.done));
  EXPECT_EQ(Peer(*last).Hear(), "EOF");
}

TEST_F(LinkTest, TheSnifferLinkListensUnderTheRunDirectory) {
  Events ev;
  ctsChannels link =
      ConnectToSniffer({Reader(ev, "collector")}, root_ + "/run", "tq-mongo-metrics", 42);
  std::unique_ptr<Peer> peer = Peer::Dial(root_ + "/run/tq-mongo-metrics_42/ipc");
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(ev.Next(), "collector start");
  peer->Say("sample");
  EXPECT_EQ(peer->Hear(), "ack sample");
  link.exitRequest->Close();
  EXPECT_TRUE(Closed(*link.exitCompleted));
  EXPECT_EQ(peer->Hear(), "EOF");
}

TEST(SnifferSocketPath, JoinsRunDirProgramAndHost) {
  EXPECT_EQ(SnifferSocketPath("/var/run/tessaloquin", "tq-mongo-metrics", 42),
            "/var/run/tessaloquin/tq-mongo-metrics_42/ipc");
  EXPECT_EQ(SnifferSocketPath("/run/t/", "tq-mongo-metrics", 0), "/run/t/tq-mongo-metrics_0/ipc");
  EXPECT_EQ(SnifferSocketPath("", "p", 1), "p_1/ipc");
}

TEST(DecodeConninfo, FiveFieldsOrSixZeroValues) {
  using Six = std::tuple<std::string, std::string, std::string, std::string, uint64_t, int64_t>;
  const MetricAgentData good{MetricAgentDataConninfo, "db1",
                             "conn-7\nappuser\nreporting\n18446744073709551615\n1"};
  EXPECT_EQ(DecodeConninfo(good),
            Six("conn-7", "db1", "appuser", "reporting", 18446744073709551615u, 1));
  EXPECT_EQ(DecodeConninfoHost(good), "db1");
  EXPECT_TRUE(IsConninfoImportant(good));
  EXPECT_EQ(DecodeConninfo({MetricAgentDataConninfo, "h", "c\n\n\n0\n+0"}),
            Six("c", "h", "", "", 0, 0));

  const char* bad[] = {
      "a\nb\nc\n1",                        // four fields
      "a\nb\nc\n1\n1\n1",                  // six
      "\nb\nc\n1\n1",                      // empty first field
      "a\nb\nc\n1\n-1",                    // negative fifth
      "a\nb\nc\nx\n1",                     // fourth not a number
      "a\nb\nc\n-1\n1",                    // fourth signed
      "a\nb\nc\n0x10\n1",                  // not decimal
      "a\nb\nc\n1\n1.5",                   // fifth not an integer
      "a\nb\nc\n18446744073709551616\n1",  // fourth out of range
  };
  for (const char* value : bad) {
    SCOPED_TRACE(value);
    const MetricAgentData d{MetricAgentDataConninfo, "h", value};
    EXPECT_EQ(DecodeConninfo(d), Six());
    EXPECT_FALSE(IsConninfoImportant(d));
  }
  const MetricAgentData info{MetricAgentDataServerInfo, "h", "a\nb\nc\n1\n1"};
  EXPECT_EQ(DecodeConninfo(info), Six());
  EXPECT_EQ(DecodeConninfoHost(info), "");
}

}  // namespace
}  // namespace tq::sniffer
