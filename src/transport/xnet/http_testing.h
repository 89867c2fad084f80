// Helpers shared by the tests of this package (not part of the library).
#ifndef TQ_TRANSPORT_XNET_HTTP_TESTING_H_
#define TQ_TRANSPORT_XNET_HTTP_TESTING_H_

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "transport/xnet/http.h"
#include "transport/xnet/url.h"

namespace tq::xnet::testing {

inline std::shared_ptr<Transport> MakeTransport(TransportSettings s = {}) {
  auto t = Transport::Make(std::move(s));
  EXPECT_TRUE(t.ok()) << t.error().text();
  return t.ok() ? *t : nullptr;
}

inline Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

inline Url MustParse(const std::string& s) {
  auto u = ParseUrl(s);
  EXPECT_TRUE(u.ok()) << s;
  return u.ok() ? *u : Url();
}

// "<status> <whole body>", or "error: <error>".
inline std::string Fetch(const Client& client, Request req) {
  auto res = client.Do(std::move(req));
  if (!res.ok()) return "error: " + res.error().text();
  auto body = (*res)->ReadAll();
  if (!body.ok()) return "body error: " + body.error().text();
  return (*res)->status + " " + *body;
}

inline std::string Fetch(const std::shared_ptr<Transport>& t, const std::string& url) {
  return Fetch(Client(std::chrono::seconds(10), t), Get(url));
}

}  // namespace tq::xnet::testing

#endif  // TQ_TRANSPORT_XNET_HTTP_TESTING_H_
