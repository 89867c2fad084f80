// SRV look-ups through the system's resolver library against a loopback DNS double.
#include "mongo/connector/srv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log/capture.h"
#include "support/dns_server.h"

namespace tq::connector {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::unique_ptr<support::DnsServer> StartDns() {
  auto dns = support::DnsServer::Start();
  EXPECT_TRUE(dns.ok()) << dns.error().text();
  return dns.ok() ? std::move(*dns) : nullptr;
}

std::unique_ptr<SrvResolver> ResolverAt(const std::string& server) {
  auto r = NewDnsSrvResolver({server, std::chrono::seconds(1)});
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? std::move(*r) : nullptr;
}

TEST(SrvResolverTest, ReadsRecordsAliasesAndFailures) {
  auto dns = StartDns();
  ASSERT_NE(dns, nullptr);
  dns->SetSrv("_mongodb._tcp.db.test", {{"b.test", 27018, 1, 0}, {"a.test.", 27017, 0, 0}});
  dns->SetCname("_mongodb._tcp.alias.test", "_mongodb._tcp.real.test");
  dns->SetSrv("_mongodb._tcp.real.test", {{"r.test", 27019, 0, 0}});
  dns->SetSrv("_mongodb._tcp.empty.test", {});
  dns->SetRcode("_mongodb._tcp.broken.test", support::kDnsServFail);
  auto resolver = ResolverAt(dns->address());
  ASSERT_NE(resolver, nullptr);
  const auto deadline = std::chrono::seconds(5);

  // Targets come fully qualified; records in priority order whatever the answer's order.
  SrvLookup r = resolver->LookupSRV("mongodb", "tcp", "db.test", deadline);
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.cname, "_mongodb._tcp.db.test.");
  EXPECT_THAT(r.records,
              ElementsAre(SrvRecord{"a.test.", 27017, 0, 0}, SrvRecord{"b.test.", 27018, 1, 0}));

  // An alias: the canonical name is the end of the chain.
  r = resolver->LookupSRV("mongodb", "tcp", "alias.test", deadline);
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.cname, "_mongodb._tcp.real.test.");
  EXPECT_THAT(r.records, ElementsAre(SrvRecord{"r.test.", 27019, 0, 0}));

  // A name without SRV records is no error: the caller decides.
  r = resolver->LookupSRV("mongodb", "tcp", "empty.test", deadline);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.records.empty());

  r = resolver->LookupSRV("mongodb", "tcp", "nowhere.test", deadline);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "lookup _mongodb._tcp.nowhere.test: no such host");

  r = resolver->LookupSRV("mongodb", "tcp", "broken.test", deadline);
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->text(), HasSubstr("lookup _mongodb._tcp.broken.test: "));
  EXPECT_TRUE(r.records.empty());

  // Every question went to the double, as SRV questions.
  auto questions = dns->Questions();
  ASSERT_FALSE(questions.empty());
  for (const auto& q : questions) EXPECT_EQ(q.type, support::kDnsTypeSrv) << q.name;
}

TEST(SrvResolverTest, RejectsAServerThatIsNotAnAddressWithAPort) {
  for (const char* server : {"8.8.8.8", "dns.example:53", "1.2.3.4:0", "1.2.3.4:70000", ":53"}) {
    auto r = FixedServerSrvResolver(server);
    ASSERT_FALSE(r.ok()) << server;
    EXPECT_THAT(r.error().text(), HasSubstr("invalid DNS server")) << server;
  }
}

TEST(SrvResolverTest, FallsBackOnlyWhenTheSystemResolverFails) {
  auto system_dns = StartDns();
  auto fallback_dns = StartDns();
  ASSERT_NE(system_dns, nullptr);
  ASSERT_NE(fallback_dns, nullptr);
  system_dns->SetSrv("_mongodb._tcp.inside.test", {{"in.test", 1, 0, 0}});
  system_dns->SetRcode("_mongodb._tcp.outside.test", support::kDnsServFail);
  fallback_dns->SetSrv("_mongodb._tcp.outside.test", {{"out.test", 2, 0, 0}});
  auto system = ResolverAt(system_dns->address());
  auto fallback = ResolverAt(fallback_dns->address());
  log::ScopedCapture capture;

  // The system resolver answers: the fallback is never asked.
  SrvLookup r = LookupSRV("inside.test", *system, fallback.get());
  ASSERT_FALSE(r.error);
  EXPECT_THAT(r.records, ElementsAre(SrvRecord{"in.test.", 1, 0, 0}));
  EXPECT_TRUE(fallback_dns->Questions().empty());

  // The system resolver fails: the fallback's records are used.
  r = LookupSRV("outside.test", *system, fallback.get());
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_THAT(r.records, ElementsAre(SrvRecord{"out.test.", 2, 0, 0}));

  // Both fail: the fallback's error is the one returned.
  r = LookupSRV("nowhere.test", *system, fallback.get());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "lookup _mongodb._tcp.nowhere.test: no such host");
  ASSERT_FALSE(fallback_dns->Questions().empty());
  EXPECT_EQ(fallback_dns->Questions().back().name, "_mongodb._tcp.nowhere.test");

  // Without a fallback the system resolver's failure stands.
  r = LookupSRV("outside.test", *system, nullptr);
  EXPECT_TRUE(r.error);

  std::vector<std::string> lines = capture.LinesWithoutPid();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "[DEBUG] LookupSRV DefaultResolver: cname=\"_mongodb._tcp.inside.test.\" "
            "srvs=[]SrvRecord{{Target:\"in.test.\", Port:1, Priority:0, Weight:0}} err=<nil>");
  EXPECT_THAT(lines[1],
              HasSubstr("[DEBUG] LookupSRV DefaultResolver: cname=\"\" srvs=[]SrvRecord{} "
                        "err=error(\"lookup _mongodb._tcp.outside.test: "));
  EXPECT_EQ(lines[2],
            "[DEBUG] LookupSRV CustomResolver: cname=\"_mongodb._tcp.outside.test.\" "
            "srvs=[]SrvRecord{{Target:\"out.test.\", Port:2, Priority:0, Weight:0}} err=<nil>");
}

std::vector<std::string> Targets(const std::vector<SrvRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.Target);
  return out;
}

TEST(SrvOrderTest, PriorityFirstThenWeightedWithZeroWeightsLast) {
  std::vector<SrvRecord> records = {
      {"p1-zero", 1, 1, 0}, {"p1-w10", 1, 1, 10}, {"p0-w1", 1, 0, 1},
      {"p0-w3", 1, 0, 3},   {"p1-w30", 1, 1, 30}, {"p0-zero", 1, 0, 0},
  };
  // Always drawing 0 picks the first record with weight left, in the records' order.
  std::vector<uint32_t> bounds;
  auto low = records;
  OrderSrvRecords(low, [&](uint32_t n) {
    bounds.push_back(n);
    return 0u;
  });
  EXPECT_THAT(Targets(low),
              ElementsAre("p0-w1", "p0-w3", "p0-zero", "p1-w10", "p1-w30", "p1-zero"));
  // The draws are over the weights still left in each priority.
  EXPECT_THAT(bounds, ElementsAre(4u, 3u, 40u, 30u));

  // Drawing the top of the range picks the last record with weight.
  auto high = records;
  OrderSrvRecords(high, [](uint32_t n) { return n - 1; });
  EXPECT_THAT(Targets(high),
              ElementsAre("p0-w3", "p0-w1", "p0-zero", "p1-w30", "p1-w10", "p1-zero"));
}

}  // namespace
}  // namespace tq::connector
