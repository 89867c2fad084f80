#include "transport/api/client.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <vector>

namespace tq::api {

namespace {

constexpr Flavor kFlavor{APIVersion, "api-client does not follow HTTP redirects",
                         /*status_error_counts_bytes=*/true, /*empty_params_give_mark=*/false};

TextSetting& BaseURLSetting() {
  static auto* url = new TextSetting(kDefaultBaseURL);
  return *url;
}

// The statistics lock and the list of every client's counts, in order of creation. A client's
// counts outlive it, so the sums stay cumulative.
std::mutex& StatsLock() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<std::shared_ptr<RequestStats>>& ClientList() {
  static auto* list = new std::vector<std::shared_ptr<RequestStats>>;
  return *list;
}

// Adds one client's counts to `sum`.
void AddCounts(RequestStats& stats, TrafficStats& sum) {
  std::lock_guard<std::mutex> lock(stats.statsMux);
  sum.requests += stats.requestCount;
  for (const auto& [key, bytes] : stats.bytesSent) {
    sum.bytes += bytes;
    sum.bytes_by_segment[key] += bytes;
  }
}

}  // namespace

void SetBaseURL(std::string url) { BaseURLSetting().Set(std::move(url)); }
std::string BaseURL() { return BaseURLSetting().Get(); }

TrafficStats GetStats() {
  TrafficStats sum;
  std::lock_guard<std::mutex> lock(StatsLock());
  for (const std::shared_ptr<RequestStats>& stats : ClientList()) AddCounts(*stats, sum);
  return sum;
}

Client::Client(std::string token, std::string base_url)
    : token_(std::move(token)),
      base_url_(std::move(base_url)),
      stats_(std::make_shared<RequestStats>()) {
  Headers = DefaultHeaders(token_, fmt::format("tessaloquin-go-api-client/{}", kClientVersion));
}

TrafficStats Client::GetStats() const {
  TrafficStats t;
  AddCounts(*stats_, t);
  return t;
}

Outcome Client::makeRequest(std::string_view method, std::string_view path, const Params* params,
                            Body body, Target target) {
  const RequestEnv env{kFlavor,   base_url_, Headers, gzipEnabled_, compressionLevel_,
                       readOnly_, Log.get(), http_,   stats_.get()};
  return MakeRequest(env, method, path, params, std::move(body), std::move(target));
}

std::shared_ptr<Client> NewClient(std::string token) {
  auto client = std::make_shared<Client>(std::move(token), BaseURL());
  std::lock_guard<std::mutex> lock(StatsLock());
  ClientList().push_back(client->stats_);
  return client;
}

}  // namespace tq::api
