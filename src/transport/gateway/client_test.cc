// The security-gateway client against the stand-in's gateway endpoint over real HTTP and HTTPS.
#include "transport/gateway/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_standin.h"
#include "support/daemon_peer.h"
#include "transport/api/api_testing.h"

namespace tq::gateway {
namespace {

using api::testing::StandinScope;
using support::ApiStandin;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kRoute[] = "/v1/queries/samples";

// Runs each test body twice, over HTTP for false and HTTPS for true.
class GatewayTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.ok());
    // Must precede NewClient, which copies the base URL while it runs.
    SetBaseURL(standin_->base_url());
    client_ = NewClient("");
  }
  // The base URL outlives the fixture, and GatewayDefaults expects to find the default in place.
  void TearDown() override { SetBaseURL(std::string(kDefaultBaseURL)); }

  StandinScope standin_{GetParam()};
  std::shared_ptr<Client> client_;
};

INSTANTIATE_TEST_SUITE_P(Schemes, GatewayTest, ::testing::Bool(), api::testing::SchemeName);

TEST_P(GatewayTest, SavesSamplesAndReadsTheIds) {
  std::vector<QuerySample> samples(3);
  samples[0].Text = "SELECT 1";
  samples[0].Plan = "{ \"a\" : [1, 2.50, \"<x>\"] }";
  samples[1].Text = "db.c.find({})";
  samples[1].PlanErrMsg = "explain failed";
  samples[2].Text = "x";
  samples[2].TqSgID = "given";

  OutcomeOf<SaveSamplesResponse> r = client_->Queries.SaveSamples(samples);
  ASSERT_TRUE(r.ok()) << r.ErrorText();
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status_code, 201);
  EXPECT_EQ(r.value.SampleIds.size(), 3u);
  EXPECT_EQ(r.value.Queued, 3);
  EXPECT_EQ(r.value.Known, 0);

  const std::vector<ApiStandin::Request> reqs = standin_->RequestsTo("POST", kRoute);
  // One request for three samples shows that the list travels as a single batch.
  ASSERT_EQ(reqs.size(), 1u);
  const ApiStandin::Request& req = reqs[0];
  EXPECT_EQ(req.target, "/v1/queries/samples");
  EXPECT_EQ(req.tls, GetParam());
  // The empty token: "Bearer" alone on the wire.
  EXPECT_EQ(req.Header("Authorization"), "Bearer");
  EXPECT_EQ(req.Header("User-Agent"), "tessaloquin-go-sg-client/v0.1");
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_EQ(req.Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(req.Header("Pragma"), "no-cache");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Content-Encoding"), "gzip");
  // The plan is compacted in place, not rewritten; an empty plan is null; an empty id is left
  // out.
  EXPECT_EQ(req.body,
            R"j([{"text":"SELECT 1","plan":{"a":[1,2.50,"\u003cx\u003e"]},"planErrMsg":""},)j"
            R"j({"text":"db.c.find({})","plan":null,"planErrMsg":"explain failed"},)j"
            R"j({"text":"x","plan":null,"planErrMsg":"","tqsgId":"given"}])j");
}

TEST_P(GatewayTest, Failures) {
  // A status above 299: the status alone, with the reply.
  standin_->SetReply("POST", kRoute, ApiStandin::Reply::Json(500, R"({"hashes":["h"]})"));
  OutcomeOf<SaveSamplesResponse> r = client_->Queries.SaveSamples({QuerySample{"a", "", "", ""}});
  EXPECT_EQ(r.ErrorText(), "HTTP Status Code: 500 Internal Server Error");
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status_code, 500);
  // The body of a failed reply is still decoded, so the id arrives beside the error.
  EXPECT_EQ(r.value.SampleIds, std::vector<SampleID>{"h"});

  // A redirect is refused.
  standin_->SetReply("POST", kRoute, ApiStandin::Reply::Redirect("/v1/other", 307));
  r = client_->Queries.SaveSamples({QuerySample{"a", "", "", ""}});
  // The error names the redirect's destination rather than the URL first posted to, and the 307
  // reply itself stays available to the caller.
  EXPECT_EQ(r.ErrorText(), "Post \"/v1/other\": sg-client does not follow HTTP redirects");
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status_code, 307);

  // A reply of the wrong shape.
  standin_->SetReply("POST", kRoute, ApiStandin::Reply::Json(201, R"({"hashes":"h"})"));
  r = client_->Queries.SaveSamples({QuerySample{"a", "", "", ""}});
  // The path comes from the record name and key that ReadObject puts into the decode state, while
  // the type is that of the field, not of the record.
  EXPECT_EQ(r.ErrorText(),
            "json: cannot unmarshal string into Go struct field SaveSamplesResponse.hashes of "
            "type []string");

  // A plan that is not JSON: nothing is sent.
  standin_->ClearRequests();
  r = client_->Queries.SaveSamples({QuerySample{"a", "{broken", "", ""}});
  EXPECT_FALSE(r.ok());
  // Encoding fails before any exchange, so there is no reply to return. Clearing the earlier
  // requests first is what lets the empty list prove that nothing was sent.
  EXPECT_FALSE(r.response);
  EXPECT_TRUE(standin_->Requests().empty());
}

TEST_P(GatewayTest, UsesTheDefaultClientOfItsMaking) {
  // Made while the default client has a short limit; that limit stays with it.
  const std::shared_ptr<const xnet::Client> saved = xnet::DefaultClient();
  xnet::SetDefaultClient(std::make_shared<xnet::Client>(300ms));
  std::shared_ptr<Client> limited = NewClient("");
  // The default is put back before the request is made, so the 300 ms limit can only come from the
  // copy inside `limited`. It also keeps the short limit away from later tests.
  xnet::SetDefaultClient(saved);

  standin_->SetReply("POST", kRoute, ApiStandin::Reply::Hang());
  const auto start = std::chrono::steady_clock::now();
  OutcomeOf<SaveSamplesResponse> r = limited->Queries.SaveSamples({QuerySample{"a", "", "", ""}});
  // A loose bound: the limit should end the call after about 300 ms, and the rest is slack for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_THAT(r.ErrorText(), HasSubstr("request canceled (client timeout exceeded)"));
  EXPECT_FALSE(r.response);
}

// A base URL written with a trailing '/' posts to the same path as one without, never "//".
TEST_P(GatewayTest, ATrailingSlashOfTheBaseURLMakesNoEmptySegment) {
  const std::string root = standin_->base_url();
  // One, none or two trailing slashes must all give the same target, while a path in the base,
  // such as "/sg/", is kept in front of the version segment.
  const struct {
    std::string base;
    std::string target;
  } cases[] = {
      {root, "/v1/queries/samples"},
      {root + "/", "/v1/queries/samples"},
      {root + "//", "/v1/queries/samples"},
      {root + "/sg/", "/sg/v1/queries/samples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    standin_->ClearRequests();
    SetBaseURL(c.base);
    // A new client for each case, since client_ still holds the base URL from SetUp.
    std::shared_ptr<Client> client = NewClient("");
    client->Queries.SaveSamples({QuerySample{"a", "", "", ""}});
    const std::vector<ApiStandin::Request> reqs = standin_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.target);
  }
}

TEST(GatewayDefaults, BaseUrlAndQueryString) {
  // Holds only while no other test leaves a changed base URL behind.
  EXPECT_EQ(BaseURL(), "https://127.0.0.1:1237");
  // The error names the URL the client used.
  support::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const std::string base = "https://" + refusing.addr();
  SetBaseURL(base);
  std::shared_ptr<Client> c = NewClient("");
  // Restored before the call, so finding `base` in the error proves that the client kept its own
  // copy.
  SetBaseURL(std::string(kDefaultBaseURL));
  // An empty list is not short-circuited: the request is still attempted and meets the refused
  // connection.
  OutcomeOf<SaveSamplesResponse> r = c->Queries.SaveSamples({});
  EXPECT_THAT(r.ErrorText(), StartsWith("Post \"" + base + "/v1/queries/samples\": "));
  EXPECT_THAT(r.ErrorText(), HasSubstr("connection refused"));

  EXPECT_EQ(buildQueryString(nullptr), "");
  const Params empty;
  EXPECT_EQ(buildQueryString(&empty), "?");
  // Given with "b" first to show that the output is sorted by name; the space in "x y" becomes
  // "+".
  const Params two{{"b", "x y"}, {"a", "1"}};
  EXPECT_EQ(buildQueryString(&two), "?a=1&b=x+y");
}

TEST(GatewayRecords, ReadBack) {
  std::vector<QuerySample> back;
  // "TEXT" exercises the match that ignores case. The first plan comes back compacted, and the
  // second as the four letters "null" rather than an empty text, so a reader must not take an
  // empty Plan as the only sign of a missing plan.
  ASSERT_TRUE(
      api::DecodeJson(R"([{"TEXT":"t","plan":{"a" : 1},"tqsgId":"i"},{"plan":null}])", back).ok());
  // Stops the test here if the count is wrong, because the lines below index both elements.
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].Text, "t");
  EXPECT_EQ(back[0].Plan, R"({"a":1})");
  EXPECT_EQ(back[0].TqSgID, "i");
  EXPECT_EQ(back[1].Plan, "null");
}

}  // namespace
}  // namespace tq::gateway
