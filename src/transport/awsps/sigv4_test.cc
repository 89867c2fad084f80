#include "transport/awsps/sigv4.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/ssm_standin.h"

namespace tq::awsps {
namespace {

using ::testing::HasSubstr;

// 2015-08-30T12:36:00Z, the time of AWS's published examples.
const kit::WallTime kExampleTime{std::chrono::seconds(1440938160)};
constexpr char kExampleKeyId[] = "AKIDEXAMPLE";
constexpr char kExampleSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr char kExampleToken[] =
    "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfI"
    "eoIYRqTflfKD8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ"
    "0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8F"
    "DrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";

// Examples of the Signature Version 4 test suite (service "service") and the worked example of
// the signing guide (IAM ListUsers), with the signatures AWS publishes for them.
struct Vector {
  std::string name;
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string service;
  std::string token;
  std::string signed_headers;
  std::string signature;
};

std::vector<Vector> Vectors() {
  return {
      {"get-vanilla",
       "GET",
       "https://example.amazonaws.com/",
       {},
       "service",
       "",
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       "GET",
       "https://example.amazonaws.com/?Param2=value2&Param1=value1",
       {},
       "service",
       "",
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"post-vanilla",
       "POST",
       "https://example.amazonaws.com/",
       {},
       "service",
       "",
       "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-header-value-case",
       "POST",
       "https://example.amazonaws.com/",
       {{"My-Header1", "VALUE1"}},
       "service",
       "",
       "host;my-header1;x-amz-date",
       "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
      {"post-sts-header-before",
       "POST",
       "https://example.amazonaws.com/",
       {},
       "service",
       kExampleToken,
       "host;x-amz-date;x-amz-security-token",
       "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
      {"signing guide: IAM ListUsers",
       "GET",
       "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08",
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
       "iam",
       "",
       "content-type;host;x-amz-date",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
  };
}

std::string ExpectedAuthorization(const Vector& v) {
  return "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/" + v.service +
         "/aws4_request, SignedHeaders=" + v.signed_headers + ", Signature=" + v.signature;
}

TEST(SigV4Test, SignerReproducesPublishedExamples) {
  for (const Vector& v : Vectors()) {
    SCOPED_TRACE(v.name);
    xnet::Request request;
    request.method = v.method;
    request.url = v.url;
    for (const auto& [name, value] : v.headers) request.header.Set(name, value);
    Credentials creds{kExampleKeyId, kExampleSecret, v.token, std::nullopt, "test"};
    ASSERT_TRUE(Sign(request, creds, "us-east-1", v.service, kExampleTime).ok());
    EXPECT_EQ(request.header.Get("Authorization"), ExpectedAuthorization(v));
    EXPECT_EQ(request.header.Get("X-Amz-Date"), "20150830T123600Z");
    EXPECT_EQ(request.header.Get("X-Amz-Security-Token"), v.token);

    // Signing again (a retry) replaces the signature instead of stacking headers.
    ASSERT_TRUE(Sign(request, creds, "us-east-1", v.service, kExampleTime).ok());
    EXPECT_EQ(request.header.Values("Authorization").size(), 1u);
    EXPECT_EQ(request.header.Get("Authorization"), ExpectedAuthorization(v));
  }
}

// The signing guide's intermediate values for the IAM example.
TEST(SigV4Test, SigningGuideIntermediateValues) {
  SigningRequest request{"GET",
                         "/",
                         "Action=ListUsers&Version=2010-05-08",
                         {{"Host", "iam.amazonaws.com"},
                          {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                          {"X-Amz-Date", "20150830T123600Z"}},
                         Sha256Hex("")};
  const std::string creq = CanonicalRequest(request, {"content-type", "host", "x-amz-date"});
  EXPECT_EQ(creq,
            "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
            "content-type:application/x-www-form-urlencoded; charset=utf-8\n"
            "host:iam.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
            "content-type;host;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex(creq), "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  EXPECT_EQ(HexEncode(SigningKey(kExampleSecret, "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

TEST(SigV4Test, CanonicalFormsOfPathQueryAndHeaderValues) {
  SigningRequest request{"GET",
                         "/a b/ሴ/%41",
                         "b=2&a=x y&a=1&c",
                         {{"X-Multi", "  one   two  "}, {"x-multi", "three"}},
                         "-"};
  EXPECT_EQ(CanonicalRequest(request, {"x-multi"}),
            "GET\n/a%20b/%E1%88%B4/%2541\na=1&a=x%20y&b=2&c=\nx-multi:one two,three\n\nx-multi\n-");
  EXPECT_EQ(UriEncode("a+b=c/~", false), "a%2Bb%3Dc%2F~");
}

TEST(SigV4Test, RefusesEmptyCredentialsAndBadUrls) {
  xnet::Request request;
  request.url = "https://example.amazonaws.com/";
  EXPECT_THAT(Sign(request, Credentials{}, "us-east-1", "ssm", kExampleTime).error().text(),
              HasSubstr("empty AWS credentials"));
  request.url = "/relative";
  EXPECT_FALSE(Sign(request, Credentials{"id", "secret", "", std::nullopt, ""}, "us-east-1", "ssm",
                    kExampleTime)
                   .ok());
}

// The stand-in's verifier, written apart from the signer, accepts the published examples
// exactly and refuses any change to them.
TEST(SigV4Test, StandinVerifierAcceptsPublishedExamples) {
  for (const Vector& v : Vectors()) {
    SCOPED_TRACE(v.name);
    auto url = xnet::ParseUrl(v.url);
    ASSERT_TRUE(url.ok());
    std::string text = v.method + " " + url->RequestURI() + " HTTP/1.1\nHost:" + url->host + "\n";
    for (const auto& [name, value] : v.headers) text += name + ":" + value + "\n";
    text += "X-Amz-Date:20150830T123600Z\n";
    if (!v.token.empty()) text += "X-Amz-Security-Token:" + v.token + "\n";
    text += "Authorization: " + ExpectedAuthorization(v) + "\n\n";

    auto request = support::ParseAwsRequest(text);
    ASSERT_TRUE(request.has_value());
    auto auth = support::ParseSigV4Authorization(request->Header("Authorization"));
    ASSERT_TRUE(auth.has_value());
    EXPECT_EQ(auth->access_key_id, kExampleKeyId);
    EXPECT_EQ(support::ExpectedSigV4Signature(*request, *auth, kExampleSecret), v.signature);
    EXPECT_NE(support::ExpectedSigV4Signature(*request, *auth, "wrong-secret"), v.signature);

    request->body = "x";  // a body the signature does not cover
    EXPECT_NE(support::ExpectedSigV4Signature(*request, *auth, kExampleSecret), v.signature);
  }
}

}  // namespace
}  // namespace tq::awsps
