// The SOCKS5 client against a real dante-server and against a scripted server for the replies a
// real one never gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/socks_peer.h"
#include "transport/xnet/proxy.h"

namespace tq::xnet::proxy {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;
using Script = support::ScriptedSocksServer;

// Turns a duration into an absolute point in time, counted from the call. Echoed calls it anew for
// its write and its read, so each of the two gets its own 5 seconds.
Deadline In(milliseconds d) { return steady_clock::now() + d; }

// Writes msg and reads back exactly as many bytes. A failure comes back as text in place of the
// echo, so the EXPECT_EQ in the caller prints the cause beside the expected message. ReadFull
// makes the check independent of how the bytes are split on the way.
std::string Echoed(Conn& conn, std::string_view msg) {
  if (!conn.Write(msg, {In(milliseconds(5000))}).ok()) return "write failed";
  std::string buf(msg.size(), '\0');
  kit::Status st = conn.ReadFull(buf.data(), buf.size(), {In(milliseconds(5000))});
  return st.ok() ? buf : st.error().text();
}

// Makes a client whose own connection to the proxy goes through Direct(), with no further proxy in
// between. With the default empty user and password it offers no username/password method, which
// the first case of WhatTheClientSends pins down byte by byte.
std::shared_ptr<Socks5> SocksTo(const std::string& addr, std::string user = "",
                                std::string password = "") {
  return std::make_shared<Socks5>(std::move(user), std::move(password), addr, Direct());
}

// Takes one client through two successful dials and two refusals. Each Dial opens a connection of
// its own to the proxy, so a refusal does not disturb the next one.
TEST(DanteTest, ConnectsWithoutAuthentication) {
  auto dante = support::DantePeer::Start(/*username_auth=*/false);
  ASSERT_TRUE(dante.ok()) << dante.error().text();
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo.ok());

  auto socks = SocksTo((*dante)->addr());
  auto conn = socks->Dial("tcp", (*echo)->addr());
  // The proxy's log is added to the failure text because the client sees just a reply code, while
  // the reason is on the server's side.
  ASSERT_TRUE(conn.ok()) << conn.error().text() << "\n" << (*dante)->Log();
  EXPECT_EQ(Echoed(**conn, "through dante"), "through dante");

  // Names go to the proxy unresolved; it resolves them itself.
  auto by_name = socks->Dial("tcp", "localhost:" + std::to_string((*echo)->port()));
  ASSERT_TRUE(by_name.ok()) << by_name.error().text();
  EXPECT_EQ(Echoed(**by_name, "by name"), "by name");
  // One connection for the dial by address and one for the dial by name. The count is taken before
  // the refused dials, which aim at other addresses.
  EXPECT_EQ((*echo)->accepted(), 2);

  // The proxy's refusals come back with the reply code's text.
  support::RefusingPort closed;
  // Nothing accepts on this port, so the proxy tries and fails. The expected text is the one for
  // reply code 5 in ReplyCodes.
  auto refused = socks->Dial("tcp", closed.addr());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "proxy: SOCKS5 proxy at " + (*dante)->addr() +
                                        " failed to connect: connection refused");
  // The server's rules allow loopback destinations only; it refuses others without trying.
  auto forbidden = socks->Dial("tcp", "192.0.2.1:80");
  ASSERT_FALSE(forbidden.ok());
  // The text belongs to reply code 2, unlike the code 5 above, so the test can tell a refusal by
  // rule from a failed connection attempt.
  EXPECT_EQ(forbidden.error().text(), "proxy: SOCKS5 proxy at " + (*dante)->addr() +
                                          " failed to connect: connection forbidden");
}

// Tries three clients against a proxy that demands a login: the right password, a wrong one and
// none. They fail at different stages: the wrong password after the authentication message, the
// missing one already at the choice of method.
TEST(DanteTest, UserNameAndPassword) {
  auto user = support::SystemUser::Create();
  // Creating a system account can fail where the test lacks the rights for it. That says nothing
  // about the client, so the test is skipped and not failed.
  if (!user.ok())
    GTEST_SKIP() << "dante's user name method checks system accounts: " << user.error().text();
  auto dante = support::DantePeer::Start(/*username_auth=*/true);
  ASSERT_TRUE(dante.ok()) << dante.error().text();
  auto echo = support::EchoServer::Start();
  ASSERT_TRUE(echo.ok());

  auto good = SocksTo((*dante)->addr(), (*user)->name(), (*user)->password());
  auto conn = good->Dial("tcp", (*echo)->addr());
  ASSERT_TRUE(conn.ok()) << conn.error().text() << "\n" << (*dante)->Log();
  EXPECT_EQ(Echoed(**conn, "logged in"), "logged in");

  // The prefix makes the password differ from the real one whatever the real one is, so this login
  // cannot succeed by chance.
  auto wrong = SocksTo((*dante)->addr(), (*user)->name(), "not-" + (*user)->password());
  auto refused = wrong->Dial("tcp", (*echo)->addr());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "proxy: SOCKS5 proxy at " + (*dante)->addr() + " rejected username/password");

  // Without credentials the greeting offers just "no authentication", which this proxy does not
  // accept. The error therefore asks for authentication and does not speak of a rejected password.
  auto anonymous = SocksTo((*dante)->addr());
  auto no_auth = anonymous->Dial("tcp", (*echo)->addr());
  ASSERT_FALSE(no_auth.ok());
  EXPECT_EQ(no_auth.error().text(),
            "proxy: SOCKS5 proxy at " + (*dante)->addr() + " requires authentication");
  // Just the good login got as far as a connection to the echo server; the other two were turned
  // away before the proxy dialled anything.
  EXPECT_EQ((*echo)->accepted(), 1);
}

// Compares the client's messages byte for byte with the expected ones. The scripted server takes
// the authentication branch exactly when the case expects an authentication message.
TEST(Socks5Test, WhatTheClientSends) {
  struct Case {
    std::string user, password;
    std::string dest;
    std::string greeting, auth, request;  // expected bytes ("" when not sent)
  };
  // Worked bytes: the greeting 05 02 00 02 is version 5 with two methods, 0 (none) and 2
  // (password). Port 443 is 01 bb and port 8080 is 1f 90. The IPv6 address is 4 bytes, 11 zeros
  // and a final 01, 16 in all. An IPv4-mapped address goes out as plain IPv4 (type 1), an empty
  // password as length 0, and 255 is the longest length one byte holds. Strings with zero bytes
  // need the explicit length, or they would end at the first zero.
  const Case cases[] = {
      {"", "", "127.0.0.1:80", std::string("\x05\x01\x00", 3), "",
       std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10)},
      {"al", "pw", "[2001:db8::1]:443", std::string("\x05\x02\x00\x02", 4),
       std::string("\x01\x02"
                   "al"
                   "\x02"
                   "pw",
                   7),
       std::string("\x05\x01\x00\x04\x20\x01\x0d\xb8", 8) + std::string(11, '\0') +
           std::string("\x01\x01\xbb", 3)},
      {"al", "", "[::ffff:1.2.3.4]:1", std::string("\x05\x02\x00\x02", 4),
       std::string("\x01\x02"
                   "al"
                   "\x00",
                   5),
       std::string("\x05\x01\x00\x01\x01\x02\x03\x04\x00\x01", 10)},
      {std::string(255, 'u'), std::string(255, 'p'), "example.com:8080",
       std::string("\x05\x02\x00\x02", 4),
       "\x01\xff" + std::string(255, 'u') + "\xff" + std::string(255, 'p'),
       std::string("\x05\x01\x00\x03\x0b", 5) + "example.com" + std::string("\x1f\x90", 2)},
  };
  for (const Case& c : cases) {
    std::vector<Script::Step> steps = {Script::Greeting()};
    // The server picks method 2, reads the credentials and accepts them with status 0. Otherwise
    // it picks method 0 and the request follows the greeting directly.
    if (!c.auth.empty()) {
      steps.push_back(Script::Send(std::string("\x05\x02", 2)));
      steps.push_back(Script::Auth());
      steps.push_back(Script::Send(std::string("\x01\x00", 2)));
    } else {
      steps.push_back(Script::Send(std::string("\x05\x00", 2)));
    }
    steps.push_back(Script::Request());
    steps.push_back(Script::Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10)));
    steps.push_back(Script::Echo());
    auto server = Script::Start(steps);
    ASSERT_TRUE(server.ok());
    auto conn = SocksTo((*server)->addr(), c.user, c.password)->Dial("tcp", c.dest);
    ASSERT_TRUE(conn.ok()) << c.dest << ": " << conn.error().text();
    // The echo shows that the client consumed the server's reply to its last byte: a leftover byte
    // of the bound address would come out in front of "after".
    EXPECT_EQ(Echoed(**conn, "after"), "after");
    // The server's record has one entry for each message it read, in order, so the list has two
    // entries without authentication and three with it.
    std::vector<std::string> want = {c.greeting};
    if (!c.auth.empty()) want.push_back(c.auth);
    want.push_back(c.request);
    EXPECT_EQ((*server)->Received(), want) << c.dest;
  }
}

// A user name or password longer than its one length byte can say is refused before the proxy
// is even dialled: the proxy gets no connection, so no byte of the password.
TEST(Socks5Test, CredentialsLongerThan255BytesAreNeverSent) {
  // Each limit is tested one byte above the longest allowed length, and a long password also with
  // an empty user. Squeezed into one length byte, 256 would turn into 0 and 300 into 44, and the
  // rest of the password would be read as something else.
  const struct {
    std::string user, password;
  } cases[] = {{std::string(256, 'u'), "pw"},
               {"al", std::string(256, 'p')},
               {"al", std::string(300, 'p')},
               {"", std::string(256, 'p')}};
  for (const auto& c : cases) {
    auto server = Script::Start({Script::Greeting()});
    ASSERT_TRUE(server.ok());
    auto conn = SocksTo((*server)->addr(), c.user, c.password)->Dial("tcp", "127.0.0.1:80");
    ASSERT_FALSE(conn.ok()) << c.user.size() << "/" << c.password.size();
    EXPECT_EQ(conn.error().text(), kSocks5CredentialsTooLong);
    // The error alone would not prove that nothing was sent; the server's connection count does.
    EXPECT_EQ((*server)->accepted(), 0);
  }
}

// Failures of the exchange, one per step, each within the deadline and without the password.
TEST(Socks5Test, HostileServers) {
  // The explicit lengths keep the zero bytes, which would otherwise end the literals.
  const std::string ok_greeting("\x05\x00", 2);
  const std::string reply_head("\x05\x00\x00", 3);
  struct Case {
    // The name also steers the checks below: a name that begins with "stall" gets the timeout
    // checks.
    std::string name;
    std::vector<Script::Step> steps;
    std::string err;  // after "proxy: "; "@" stands for the proxy's address
  };
  // "EOF" is expected where the server closes before the first byte of a field, "unexpected EOF"
  // where it closes in the middle of one. Version 72 is the letter H of "HTTP/1.1 400", read as
  // the version byte. The stall texts stop at "read tcp " because connection addresses follow
  // there.
  const std::vector<Case> cases = {
      {"garbage greeting",
       {Script::Greeting(), Script::Send("HTTP/1.1 400")},
       "SOCKS5 proxy at @ has unexpected version 72"},
      {"version 4",
       {Script::Greeting(), Script::Send(std::string("\x04\x00", 2))},
       "SOCKS5 proxy at @ has unexpected version 4"},
      {"no acceptable method",
       {Script::Greeting(), Script::Send("\x05\xff")},
       "SOCKS5 proxy at @ requires authentication"},
      {"close after the greeting",
       {Script::Greeting(), Script::Close()},
       "failed to read greeting from SOCKS5 proxy at @: EOF"},
      {"half a greeting reply",
       {Script::Greeting(), Script::Send("\x05"), Script::Close()},
       "failed to read greeting from SOCKS5 proxy at @: unexpected EOF"},
      {"stall on greeting",
       {Script::Greeting(), Script::Stall()},
       "failed to read greeting from SOCKS5 proxy at @: read tcp "},
      {"password rejected",
       {Script::Greeting(), Script::Send("\x05\x02"), Script::Auth(), Script::Send("\x01\x01")},
       "SOCKS5 proxy at @ rejected username/password"},
      {"close on authentication",
       {Script::Greeting(), Script::Send("\x05\x02"), Script::Auth(), Script::Close()},
       "failed to read authentication reply from SOCKS5 proxy at @: EOF"},
      {"stall on connect",
       {Script::Greeting(), Script::Send(ok_greeting), Script::Request(), Script::Stall()},
       "failed to read connect reply from SOCKS5 proxy at @: read tcp "},
      {"short connect reply",
       {Script::Greeting(), Script::Send(ok_greeting), Script::Request(), Script::Send("\x05\x00"),
        Script::Close()},
       "failed to read connect reply from SOCKS5 proxy at @: unexpected EOF"},
      {"unknown address type",
       {Script::Greeting(), Script::Send(ok_greeting), Script::Request(),
        Script::Send(reply_head + "\x07")},
       "got unknown address type 7 from SOCKS5 proxy at @"},
      {"no domain length",
       {Script::Greeting(), Script::Send(ok_greeting), Script::Request(),
        Script::Send(reply_head + "\x03"), Script::Close()},
       "failed to read domain length from SOCKS5 proxy at @: EOF"},
      {"short bound address",
       {Script::Greeting(), Script::Send(ok_greeting), Script::Request(),
        Script::Send(reply_head + "\x04" + std::string(5, '\0')), Script::Close()},
       "failed to read address from SOCKS5 proxy at @: unexpected EOF"},
      {"no bound port",
       {Script::Greeting(), Script::Send(ok_greeting), Script::Request(),
        Script::Send(reply_head + std::string("\x01\x7f\x00\x00\x01", 5)), Script::Close()},
       "failed to read port from SOCKS5 proxy at @: EOF"},
  };
  // Each case gets a server of its own, since a script describes a single conversation and the
  // expected text contains that server's address.
  for (const Case& c : cases) {
    auto server = Script::Start(c.steps);
    ASSERT_TRUE(server.ok());
    auto socks = SocksTo((*server)->addr(), "user", "secret-pw");
    auto start = steady_clock::now();
    // One absolute deadline covers the dial and all steps of the exchange together; it does not
    // start again with each read.
    OpContext ctx{In(milliseconds(300)), nullptr};
    auto conn = socks->DialContext(ctx, "tcp", "127.0.0.1:80");
    ASSERT_FALSE(conn.ok()) << c.name;
    std::string want = c.err;
    // Needs exactly this placeholder in each err: without an "@", find would return npos and
    // replace would throw.
    want.replace(want.find('@'), 1, (*server)->addr());
    // A substring match is enough for the stall cases, whose text goes on with addresses and the
    // timeout. The name of the case is printed because the loop hides which one failed.
    EXPECT_THAT(conn.error().text(), HasSubstr("proxy: " + want)) << c.name;
    EXPECT_THAT(conn.error().text(), Not(HasSubstr("secret-pw")));
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    // True for names that start with "stall": rfind with position 0 can match nowhere else.
    if (c.name.rfind("stall", 0) == 0) {
      EXPECT_THAT(conn.error().text(), HasSubstr(": i/o timeout"));
      // The lower bound shows that the client really waited for its deadline and did not fail at
      // once. It is 50 ms below the 300 ms limit to leave room for timer tolerance.
      EXPECT_GE(steady_clock::now() - start, milliseconds(250));
    }
  }
}

// Maps the reply code to the text after "failed to connect: ". Codes 9 and 200 lie beyond the
// named ones; 200 also has the top bit set, so a code handled as a signed char would show up as
// negative.
TEST(Socks5Test, ReplyCodes) {
  const std::pair<int, std::string> cases[] = {
      {1, "general failure"},       {2, "connection forbidden"},       {3, "network unreachable"},
      {4, "host unreachable"},      {5, "connection refused"},         {6, "TTL expired"},
      {7, "command not supported"}, {8, "address type not supported"}, {9, "unknown error"},
      {200, "unknown error"},
  };
  for (const auto& [code, text] : cases) {
    // Builds a ten-byte reply: version 5, the code, a reserved zero, address type 1, then four
    // address bytes and two port bytes, all zero.
    std::string reply = std::string("\x05", 1) + static_cast<char>(code) +
                        std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
    auto server = Script::Start({Script::Greeting(), Script::Send(std::string("\x05\x00", 2)),
                                 Script::Request(), Script::Send(reply)});
    ASSERT_TRUE(server.ok());
    auto conn = SocksTo((*server)->addr())->Dial("tcp", "127.0.0.1:80");
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().text(),
              "proxy: SOCKS5 proxy at " + (*server)->addr() + " failed to connect: " + text);
  }
  // Success with an empty domain name as the bound address.
  auto server = Script::Start(
      {Script::Greeting(), Script::Send(std::string("\x05\x00", 2)), Script::Request(),
       Script::Send(std::string("\x05\x00\x00\x03\x00\x00\x00", 7)), Script::Echo()});
  ASSERT_TRUE(server.ok());
  auto conn = SocksTo((*server)->addr())->Dial("tcp", "127.0.0.1:80");
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  // A domain length of 0 means that the two port bytes follow at once. If the client misjudged
  // that, the echoed "x" would be mixed up with the rest of the reply or not arrive.
  EXPECT_EQ(Echoed(**conn, "x"), "x");
}

// Covers requests that fail on the client's side, by network name, port or host length. They share
// one server, whose connection count then tells which of them got as far as dialling the proxy.
TEST(Socks5Test, RefusedBeforeTheExchange) {
  auto server = Script::Start(
      {Script::Greeting(), Script::Send(std::string("\x05\x00", 2)), Script::Request()});
  ASSERT_TRUE(server.ok());
  auto socks = SocksTo((*server)->addr());
  struct Case {
    std::string network, dest, err;
  };
  // The ports test both sides of the valid range: 0 and -1 below it, 65536 just above it. The host
  // name of 256 bytes is one more than its length byte can say.
  const Case cases[] = {
      {"udp", "127.0.0.1:53", "proxy: no support for SOCKS5 proxy connections of type udp"},
      {"tcp", "127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"tcp", "h:x", "proxy: failed to parse port number: x"},
      {"tcp", "h:0", "proxy: port number out of range: 0"},
      {"tcp", "h:65536", "proxy: port number out of range: 65536"},
      {"tcp", "h:-1", "proxy: port number out of range: -1"},
      {"tcp", std::string(256, 'n') + ":80",
       "proxy: destination hostname too long: " + std::string(256, 'n')},
  };
  for (const Case& c : cases) {
    auto conn = socks->Dial(c.network, c.dest);
    ASSERT_FALSE(conn.ok()) << c.dest;
    EXPECT_EQ(conn.error().text(), c.err);
  }
  // "udp" is refused before any connection to the proxy is made.
  const int want = static_cast<int>(std::size(cases)) - 1;
  // The server may count a connection a little after the client has moved on, so the test polls
  // for up to 5 seconds (500 times 10 ms). With seven cases and one of them "udp", it waits for
  // six.
  for (int i = 0; i < 500 && (*server)->accepted() < want; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Checked again after the loop, which also ends when it runs out of tries or when the count is
  // higher than wanted.
  EXPECT_EQ((*server)->accepted(), want);

  // A proxy that cannot be reached: the forward dialer's error, unchanged.
  support::RefusingPort refusing;
  std::string addr = refusing.addr();
  auto unreachable = SocksTo(addr)->Dial("tcp", "127.0.0.1:80");
  ASSERT_FALSE(unreachable.ok());
  // There is no "proxy: SOCKS5 proxy at" in front: the exchange had not begun, so a caller sees
  // the same text as for a direct dial to that address.
  EXPECT_EQ(unreachable.error().text(), "dial tcp " + addr + ": connect: connection refused");
}

}  // namespace
}  // namespace tq::xnet::proxy
