/*
 * Checks how errors are built and sorted, without a server: DriverError fakes the driver's error
 * struct, and replies are parsed from JSON or passed as null. Each case goes through
 * ErrorFromDriver or a hand-made kit::Error, and the text, code, kind and type name that come out
 * are compared. The three tests cover the text-only authorisation rule, server refusals and local
 * failures.
 */
#include "mongo/cmd/errcodes.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <cstring>

#include "mongo/cmd/document.h"

namespace tq::cmd {
namespace {

// Zeroing the struct first and copying at most size - 1 bytes keeps the message terminated, since
// strncpy adds no terminator when it cuts a long text.
bson_error_t DriverError(uint32_t domain, uint32_t code, const char* message) {
  bson_error_t e;
  std::memset(&e, 0, sizeof(e));
  e.domain = domain;
  e.code = code;
  std::strncpy(e.message, message, sizeof(e.message) - 1);
  return e;
}

TEST(ErrCodesTest, NotAuthorisedRuleLooksAtTheTextOnly) {
  struct Case {
    const char* text;
    int code;
  } cases[] = {
      {"(Unauthorized) not authorized on admin to execute command { top: 1 }", 13},
      {"UNAUTHORIZED somewhere in a transport error", 13},
      {"(UserNotFound) Could not find user \"x\" for db \"admin\"", -1},
      {"not authorized on admin", -1},  // the rule wants the code name, not the phrase
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    kit::Error err(c.text, 11);  // a numeric code does not count, only the text
    EXPECT_EQ(getMgoErrCode(err), c.code);
    EXPECT_EQ(IsMgoErrUnauthorized(err), c.code == 13);
  }
  EXPECT_EQ(getMgoErrCode(kit::Ok()), -1);
  EXPECT_FALSE(IsMgoErrUnauthorized(kit::Ok()));
  // This error has no numeric code at all, and the text alone still decides.
  EXPECT_TRUE(IsMgoErrUnauthorized(kit::Status(kit::Error("(Unauthorized) x"))));
}

TEST(ErrCodesTest, ServerRefusalsCarryCodeNameAndCode) {
  auto reply = Document::FromJson(
      R"({"ok": 0.0, "errmsg": "not running with --replSet", "code": 76,
          "codeName": "NoReplicationEnabled"})");
  ASSERT_TRUE(reply.ok());
  // The reply's codeName goes in brackets before its errmsg, and its code 76 is positive, so it is
  // kept and KindOf gives kServer.
  kit::Error e = ErrorFromDriver(DriverError(MONGOC_ERROR_SERVER, 76, "not running with --replSet"),
                                 reply->bson());
  EXPECT_EQ(e.text(), "(NoReplicationEnabled) not running with --replSet");
  EXPECT_EQ(e.code(), 76);
  EXPECT_EQ(KindOf(e), ErrorKind::kServer);
  EXPECT_EQ(ErrorTypeName(e), "mongo.CommandError");

  // Without a code name the server's name of the code is supplied.
  auto bare = Document::FromJson(R"({"ok": 0, "errmsg": "not authorized", "code": 13})");
  // The driver's message is "x" on purpose: the expected text shows that the reply's errmsg wins
  // over it.
  kit::Error u = ErrorFromDriver(DriverError(MONGOC_ERROR_SERVER, 13, "x"), bare->bson());
  EXPECT_EQ(u.text(), "(Unauthorized) not authorized");
  EXPECT_TRUE(IsMgoErrUnauthorized(u));
  EXPECT_EQ(CodeNameOf(51003), "Location51003");

  // A refusal without any code keeps the message and counts as the server's.
  auto nocode = Document::FromJson(R"({"ok": 0, "errmsg": "something broke"})");
  // The query domain reaches ServerError because ok is 0. The driver's 17 is dropped, as the reply
  // is not empty, and the code ends as kCodeServerNoCode, which KindOf still counts as the
  // server's.
  kit::Error n =
      ErrorFromDriver(DriverError(MONGOC_ERROR_QUERY, 17, "something broke"), nocode->bson());
  EXPECT_EQ(n.text(), "something broke");
  EXPECT_EQ(KindOf(n), ErrorKind::kServer);
}

TEST(ErrCodesTest, LocalFailuresByDomain) {
  // The suffix is added to whatever the driver says, so callers can look for one fixed phrase.
  kit::Error sel = ErrorFromDriver(
      DriverError(MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE,
                  "No suitable servers found: `serverSelectionTimeoutMS` expired"),
      nullptr);
  EXPECT_EQ(sel.text(),
            "No suitable servers found: `serverSelectionTimeoutMS` expired: no reachable servers");
  EXPECT_EQ(KindOf(sel), ErrorKind::kServerSelection);

  struct Case {
    uint32_t domain, code;
    ErrorKind kind;
    const char* type;
  } cases[] = {
      {MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, ErrorKind::kNetwork, "mongo.NetworkError"},
      {MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE, ErrorKind::kAuthentication,
       "mongo.AuthenticationError"},
      {MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_TOO_BIG, ErrorKind::kDriver, "mongo.DriverError"},
      {MONGOC_ERROR_PROTOCOL, MONGOC_ERROR_PROTOCOL_INVALID_REPLY, ErrorKind::kDriver,
       "mongo.DriverError"},
      // A query-domain error whose reply is not a refusal is the driver's own.
      {MONGOC_ERROR_QUERY, MONGOC_ERROR_QUERY_FAILURE, ErrorKind::kDriver, "mongo.DriverError"},
  };
  // The null reply reads as a document without ok, which is why the query-domain row ends as
  // kDriver and not as a refusal.
  for (const auto& c : cases) {
    kit::Error e = ErrorFromDriver(DriverError(c.domain, c.code, "boom"), nullptr);
    EXPECT_EQ(e.text(), "boom");
    EXPECT_EQ(KindOf(e), c.kind);
    EXPECT_EQ(ErrorTypeName(e), c.type);
    EXPECT_LT(*e.code(), 0);  // local failures never look like a server code
  }
  EXPECT_EQ(KindOf(MakeError(std::string(kNoDocumentsText), kCodeNoDocuments)),
            ErrorKind::kNoDocuments);
  // An error made without a code has an empty optional, which KindOf must test before reading it.
  EXPECT_EQ(KindOf(kit::Error("no code")), ErrorKind::kDriver);
}

}  // namespace
}  // namespace tq::cmd
