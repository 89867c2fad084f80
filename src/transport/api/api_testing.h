// Helpers shared by the tests of the API and security-gateway clients (not part of the library):
// a stand-in of the service on loopback, over HTTP or HTTPS, reached through a process default
// transport that trusts the stand-in's certificate.
#ifndef TQ_TRANSPORT_API_API_TESTING_H_
#define TQ_TRANSPORT_API_API_TESTING_H_

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/api_standin.h"
#include "transport/api/client.h"
#include "transport/api/request.h"
#include "transport/xnet/http.h"
#include "transport/xnet/roots.h"

namespace tq::api::testing {

inline constexpr char kToken[] = "test-token-0123";

// Starts the stand-in and makes the default transport one that reaches it (trusting its
// certificate over HTTPS); puts the previous default transport back when it ends.
class StandinScope {
 public:
  explicit StandinScope(bool tls, support::ApiStandin::Options options = {}) {
    options.tls = tls;
    options.api_token = kToken;
    auto standin = support::ApiStandin::Start(std::move(options));
    if (!standin.ok()) {
      ADD_FAILURE() << "stand-in: " << standin.error().text();
      return;
    }
    standin_ = std::move(*standin);
    saved_ = xnet::DefaultTransport();
    auto transport = xnet::Transport::Make({});
    if (!transport.ok()) {
      ADD_FAILURE() << "transport: " << transport.error().text();
      return;
    }
    if (tls) {
      auto pool = xnet::CertPool::FromPem(standin_->certificate_pem());
      if (!pool.ok()) {
        ADD_FAILURE() << "certificate: " << pool.error().text();
        return;
      }
      (*transport)->SetRootCAs(*pool);
    }
    xnet::SetDefaultTransport(*transport);
  }
  ~StandinScope() {
    if (saved_) xnet::SetDefaultTransport(saved_);
  }
  StandinScope(const StandinScope&) = delete;
  StandinScope& operator=(const StandinScope&) = delete;

  support::ApiStandin& operator*() const { return *standin_; }
  support::ApiStandin* operator->() const { return standin_.get(); }
  bool ok() const { return standin_ != nullptr; }

 private:
  std::unique_ptr<support::ApiStandin> standin_;
  std::shared_ptr<xnet::Transport> saved_;
};

// Keeps every warning about unread replies.
class RecordingLogger : public Logger {
 public:
  void Warnf(std::string_view message) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A test over HTTP (false) or HTTPS (true) with a stand-in and an API client pointed at it.
class ClientFixture : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.ok());
    SetBaseURL(standin_->api_uri());
    client_ = NewClient(kToken);
  }
  void TearDown() override { SetBaseURL(std::string(kDefaultBaseURL)); }

  // The one request the stand-in has seen.
  support::ApiStandin::Request Only() {
    std::vector<support::ApiStandin::Request> reqs = standin_->Requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? support::ApiStandin::Request{} : reqs[0];
  }
  // The latest request the stand-in has seen.
  support::ApiStandin::Request Last() {
    std::vector<support::ApiStandin::Request> reqs = standin_->Requests();
    EXPECT_FALSE(reqs.empty());
    return reqs.empty() ? support::ApiStandin::Request{} : reqs.back();
  }

  StandinScope standin_{GetParam()};
  std::shared_ptr<Client> client_;
};

// Names the HTTP and HTTPS instances of a parameterised test.
inline std::string SchemeName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "https" : "http";
}

}  // namespace tq::api::testing

#endif  // TQ_TRANSPORT_API_API_TESTING_H_
