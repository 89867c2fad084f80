/*
 * Checks the sample text of commands by rendering small documents and comparing the whole string.
 * Tables of cases cover the prefix, the quoted argument and the masking of credentials, while
 * separate tests cover what an earlier digest does to the document and what happens when a value
 * cannot be written. Each document is moved into a renderer that is used once, since rendering
 * changes it.
 */
#include "query/parsebson/stringer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/log/capture.h"
#include "query/parsebson/test_util.h"

namespace tq::parsebson {
namespace {

using testing::Doc;
using testing::Doc32;
using ::testing::ElementsAre;
using testing::ScopedLevels;

std::string Render(bsonv::Document doc, std::string collection = "", bool find = false) {
  BsonStringer s(std::move(doc), std::move(collection), find);
  return s.String();
}

TEST(BsonStringer, SampleTexts) {
  struct Case {
    std::string name;
    bsonv::Document doc;
    std::string collection;
    bool find;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"profiled find",
                   Doc32(R"({"find":"users","filter":{"age":{"$gt":30}},"limit":10})"), "users",
                   false, R"(users.find({"filter":[{"age":[{"$gt":30}]}]},{"limit":10}))"});
  cases.push_back({"legacy filter", Doc32(R"({"age":{"$gt":30}})"), "users", true,
                   R"(users.find({"age":[{"$gt":30}]}))"});
  cases.push_back({"single text element", Doc(R"({"drop":"tmp"})"), "", false, R"(drop("tmp"))"});
  cases.push_back({"getMore hides its collection",
                   Doc32(R"({"getMore":7,"collection":"users","batchSize":2})"), "", false,
                   R"(getMore({"batchSize":2}))"});
  // The outer blanks are trimmed before the escaping, so the value a"b\c is written as "a\"b\\c".
  cases.push_back({"quotes and backslashes", Doc(R"({"drop":"  a\"b\\c  "})"), "", false,
                   R"(drop("a\"b\\c"))"});
  cases.push_back({"blank value", Doc(R"({"drop":"   "})"), "", false, "drop()"});
  cases.push_back({"empty value", Doc(R"({"create":""})"), "", false, "create()"});
  cases.push_back({"find names its collection", Doc32(R"({"find":" users ","limit":1})"), "", false,
                   R"(users.find({"limit":1}))"});
  // With a second element present, users is neither prefix nor argument; only find takes its
  // prefix from its own value.
  cases.push_back({"other commands with more elements show no argument",
                   Doc32(R"({"count":"users","query":{}})"), "", false, R"(count({"query":[]}))"});
  cases.push_back({"a given collection wins", Doc32(R"({"count":"x","limit":1})"), "c", false,
                   R"(c.count({"limit":1}))"});
  // A document inside an array becomes a list of one-member objects, hence the double opening
  // bracket after documents.
  cases.push_back({"nested document in an array",
                   Doc32(R"({"insert":"c","documents":[{"a":1,"b":{"c":[1,{"d":2}]}}]})"), "c",
                   false, R"(c.insert({"documents":[[{"a":1},{"b":[{"c":[1,[{"d":2}]]}]}]]}))"});
  cases.push_back({"empty document", bsonv::Document(), "c", false, ""});
  for (Case& c : cases) {
    EXPECT_EQ(Render(std::move(c.doc), c.collection, c.find), c.want) << c.name;
  }
}

// The digest works on the same document that is rendered afterwards, so its sorting and unwrapping
// show up in the sample text.
TEST(BsonStringer, RendersTheDocumentAsTheDigestLeftIt) {
  const char* json = R"({"find":"c","limit":1,"filter":{"b":1,"a":2},"lsid":{"id":3}})";
  {
    ScopedLevels levels(2, 2);
    bsonv::Document d = Doc32(json);
    // lsid is absent from the digest but stays in the document, so the sample text still shows it.
    EXPECT_EQ(testing::Digest(d), "c.find(filter:{a:?, b:?}, limit:?)");
    EXPECT_EQ(Render(std::move(d), "c"),
              R"(c.find({"filter":[{"a":2},{"b":1}]},{"limit":1},{"lsid":[{"id":3}]}))");
  }
  {
    // At level 0 the written order survives in both texts: limit before filter, and b before a.
    ScopedLevels levels(0, 0);
    bsonv::Document d = Doc32(json);
    EXPECT_EQ(testing::Digest(d), "c.find(limit:?, filter:{b:?, a:?})");
    EXPECT_EQ(Render(std::move(d), "c"),
              R"(c.find({"limit":1},{"filter":[{"b":1},{"a":2}]},{"lsid":[{"id":3}]}))");
  }
  // $query unwrapped by the digest.
  bsonv::Document wrapped = Doc32(R"({"$query":{"count":"c"},"$orderby":{"x":1}})");
  // Both scopes have ended, so the default levels apply. The digest replaces the wrapper by the
  // inner command, so count is the first element when the text is rendered.
  EXPECT_EQ(testing::Digest(wrapped), "c.count($orderby:{x:?})");
  EXPECT_EQ(Render(std::move(wrapped)), R"(count({"$orderby":[{"x":1}]}))");
}

TEST(BsonStringer, CredentialsAreMasked) {
  struct Case {
    bsonv::Document doc;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({Doc(R"({"createUser":"mon","pwd":"s3cret!","roles":["read"]})"),
                   R"(createUser({"pwd":"****"},{"roles":["read"]}))"});
  cases.push_back(
      {Doc(R"({"updateUser":"mon","pwd":"s3cret!"})"), R"(updateUser({"pwd":"****"}))"});
  cases.push_back({Doc(R"({"authenticate":1,"user":"u","key":"s3cret!"})"),
                   R"(authenticate({"user":"u"},{"key":"****"}))"});
  cases.push_back({Doc(R"({"saslContinue":1,"payload":"xxx"})"),
                   R"(saslContinue({"payload":"xxx"}))"});  // already the server's placeholder
  bsonv::Document sasl;
  sasl.AppendInt32("saslStart", 1);
  sasl.AppendString("mechanism", "PLAIN");
  // The explicit length of 12 keeps the zero byte and what follows it: 4 letters, the zero byte
  // and 7 more characters.
  sasl.AppendBinary("payload", 0, std::string("user\0s3cret!", 12));
  cases.push_back({std::move(sasl), R"(saslStart({"mechanism":"PLAIN"},{"payload":"****"}))"});
  bsonv::Document copydb;
  copydb.AppendInt32("copydbsaslstart", 1);
  copydb.AppendString("fromhost", "db2:27017");
  copydb.AppendString("mechanism", "SCRAM-SHA-1");
  copydb.AppendBinary("payload", 0, "n,,n=admin,r=s3cret!");
  cases.push_back({std::move(copydb),
                   R"(copydbsaslstart({"fromhost":"db2:27017"},{"mechanism":"SCRAM-SHA-1"},)"
                   R"({"payload":"****"}))"});
  for (Case& c : cases) {
    const std::string text = Render(std::move(c.doc));
    EXPECT_EQ(text, c.want);
    // Holds apart from the expected text, so a secret copied into want by mistake would still
    // fail.
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
  }
}

TEST(BsonStringer, RenderingErrorsGiveNoText) {
  log::ScopedCapture capture;
  bsonv::Document d;
  d.AppendString("insert", "c");
  // JSON has no NaN, so the document is built by hand; text written before the failing value is
  // discarded too.
  d.AppendArray("documents").AppendDocument("").AppendDouble("x", std::nan(""));
  EXPECT_EQ(Render(std::move(d), "c"), "");
  EXPECT_THAT(capture.LinesWithoutPid(),
              ElementsAre("[WARN] MarshalJSON failed: json: unsupported value: NaN"));
}

}  // namespace
}  // namespace tq::parsebson
