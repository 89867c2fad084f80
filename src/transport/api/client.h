// The agent's client of the service's REST API: JSON over HTTPS, request bodies compressed with
// gzip, a bearer token (request.h has the conventions of every request).
//
//   api::SetBaseURL(api_uri);                       // before the client is made
//   std::shared_ptr<api::Client> client = api::NewClient(api_token);
//   client->SetReadOnly(dry_run);
//   client->Log = api::PackageLogger();
//   api::Outcome out = client->Events.Create(event);
//   if (!out.ok()) log::Warnln("error sending event to API:", *out.error);
//
// One client serves the whole process. It has no transport of its own: each request goes
// through the process default transport in force when it is sent (xnet::NetSetup), within a
// limit of 60 s for the whole exchange. Redirects are refused. The eight service objects
// (Agents, Asserts, Events, Hosts, Metrics, Ping, Queries, Tokens) each format a path and call
// `makeRequest`; their methods return the reply and the error of that call (Outcome), and
// those with a result also what the reply filled in (OutcomeOf<T>). Texts given to a method
// (agent names, keys, types) go into the path or its query text as they are, unescaped.
//
// Every client counts its traffic (requests sent, request body bytes by the path's first
// segment); `GetStats()` sums all clients ever made, cumulative since the process started.
//
// Thread-safety: after start-up (base URL, SetReadOnly, Log, Headers written before other tasks
// exist) any task may call any method at any time. Lock order: the package's statistics lock,
// then a client's own statistics lock. `Events.Create` writes the caller's event (its group),
// so one event must not be sent from two tasks at once.
#ifndef TQ_TRANSPORT_API_CLIENT_H_
#define TQ_TRANSPORT_API_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/config/config.h"
#include "kit/error.h"
#include "transport/api/json.h"
#include "transport/api/records.h"
#include "transport/api/request.h"
#include "transport/xnet/http.h"

namespace tq::api {

// The default of the base URL (and of option api-uri).
inline constexpr std::string_view kDefaultBaseURL = "https://api.tessaloquin.com/api";
// The version path element that follows the base URL.
inline constexpr std::string_view APIVersion = "v2";
// The client version in the user agent.
inline constexpr std::string_view kClientVersion = "v0.2.4";
// The limit of one exchange, the reading of the reply included.
inline constexpr std::chrono::seconds kRequestTimeout{60};

// The root of every request URL of clients made afterwards.
void SetBaseURL(std::string url);
std::string BaseURL();

// Request counts and request body bytes; cumulative.
struct TrafficStats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> bytes_by_segment;  // by the path's first segment, or "_"
};

// Sums over every client made by NewClient.
TrafficStats GetStats();

class Client;

// "empty host type": GetCredentials or SetCredentials without a type.
const kit::Error& ErrEmptyHostType();

class AgentsService {
 public:
  explicit AgentsService(Client* c) : client(c) {}

  Outcome CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status);
  Outcome PublishFeatures(uint64_t host, std::string_view agent,
                          const std::vector<AgentFeature>& features);
  OutcomeOf<std::map<std::string, std::string>> GetConfig(uint64_t host, std::string_view agent);
  // Sends a masked copy: every "secret-..." option with a value shows "secret", every sensitive
  // option "<sensitive>", and URI passwords "****". `data` is not changed.
  Outcome ReportConfig(uint64_t host, std::string_view agent, const ConfigData& data);
  // The profile bytes as one JSON text in base64.
  Outcome SendProfile(uint64_t host, std::string_view agent, std::string_view name,
                      std::string_view profile);

  // Not used by this program.
  struct AgentListing {
    std::vector<Agent> agents;
    int64_t expires = 0;
  };
  OutcomeOf<AgentListing> List(uint64_t host, std::string_view bin_set);
  OutcomeOf<std::map<std::string, std::string>> Put(uint64_t host,
                                                    const std::vector<Agent>& agents);
  OutcomeOf<std::vector<Command>> ListCommands(uint64_t host, std::string_view agent);
  Outcome UpdateCommand(uint64_t host, std::string_view agent, const Command& command);
  OutcomeOf<std::map<std::string, std::string>> SetConfig(
      uint64_t host, std::string_view agent, const std::map<std::string, std::string>& config);
  OutcomeOf<std::map<std::string, std::string>> GetCurrentConfig(uint64_t host,
                                                                 std::string_view agent);
  Outcome SendLog(uint64_t host, std::string_view agent, uint64_t id,
                  std::shared_ptr<ByteSource> source);
  OutcomeOf<std::string> GetStorageValue(uint64_t host, std::string_view agent,
                                         std::string_view key);
  Outcome SetStorageValue(uint64_t host, std::string_view agent, std::string_view key,
                          std::shared_ptr<ByteSource> source, uint32_t expires);
  Outcome DeleteStorageValue(uint64_t host, std::string_view agent, std::string_view key);

  Client* client;
};

class AssertsService {
 public:
  explicit AssertsService(Client* c) : client(c) {}
  Outcome Create(const std::vector<Assert>& asserts);
  Client* client;
};

class EventsService {
 public:
  explicit EventsService(Client* c) : client(c) {}
  // An empty `Group` becomes "system" in `event` itself before it is sent.
  Outcome Create(Event& event);
  Client* client;
};

class HostsService {
 public:
  explicit HostsService(Client* c) : client(c) {}

  // The filters merged in order (a later value replaces an earlier one of the same name) into
  // the query parameters, each value in its default text form.
  OutcomeOf<std::vector<Host>> List(
      const std::vector<std::map<std::string, nlohmann::json>>& filters);
  // `record`: anything json.h can write (a record, a map, a nlohmann::json).
  template <class T>
  Outcome ModifyProperties(uint64_t host, const T& record);
  Outcome PutConfig(uint64_t host, const std::map<std::string, std::string>& config);
  OutcomeOf<std::map<std::string, std::string>> GetCredentials(uint64_t host,
                                                               std::string_view type);
  Outcome SetCredentials(uint64_t host, std::string_view type,
                         const std::map<std::string, std::string>& credentials);
  Outcome ReportVariables(uint64_t host, const std::map<std::string, std::string>& variables);
  // The cluster id the service gives the name (trimmed). Errors besides the call's: "no
  // payload", "unexpected http status" (not 2xx), "cluster field invalid or not present".
  OutcomeOf<int64_t> SetCluster(uint64_t host, std::string_view name);
  Outcome ModifyTags(uint64_t host, const TagsPayload& tags);

  // Not used by this program.
  OutcomeOf<Host> Create(const Host& host);
  Outcome Delete(uint64_t host);
  OutcomeOf<HostAgentsResponse> RegisterMultiple(const HostAgentsRequest& request);
  OutcomeOf<std::map<std::string, std::string>> GetConfig(uint64_t host);

  Client* client;
};

class MetricsService {
 public:
  explicit MetricsService(Client* c) : client(c) {}
  // Not used by this program.
  Outcome AddSeries(const std::vector<HostMetrics>& series);
  // Bytes already gzip-compressed are sent unchanged with "Content-Encoding: gzip".
  Outcome AddSeriesCompressed(std::string_view gzipped);
  Outcome AddSeriesCompressed(const std::vector<HostMetrics>& series);
  kit::Result<std::string> GetSeriesCompressed(const std::vector<HostMetrics>& series);
  kit::Result<std::vector<HostMetrics>> UncompressSeries(std::string_view gzipped);
  Client* client;
};

class PingService {
 public:
  explicit PingService(Client* c) : client(c) {}
  // Not used by this program. A status outside 2xx gives "HTTP Status Code: <status>".
  Outcome Ping();
  Outcome AuthPing();
  Client* client;

 private:
  Outcome ping(std::string_view path);
};

class QueriesService {
 public:
  explicit QueriesService(Client* c) : client(c) {}
  Outcome BulkCreate(const std::vector<Query>& queries);
  Outcome AddSamples(const std::vector<QuerySample>& samples);

  // Not used by this program.
  Outcome Create(const Query& query);
  OutcomeOf<std::vector<QuerySample>> ListSamples(const SampleFilter& filter);
  struct WaitExclusions {
    std::vector<std::string> types;
    int64_t refresh_seconds = 0;  // 0 when the call failed
  };
  OutcomeOf<WaitExclusions> GetWaitTypeExclusions(const WaitTypeParams& params);
  Outcome AddDeadlocks(const std::vector<Deadlock>& deadlocks);
  Client* client;
};

class InstallTokensService {
 public:
  explicit InstallTokensService(Client* c) : client(c) {}
  // Not used by this program. The reply is checked: "invalid API response: blank Hash",
  // "... expected ID=0 for invariant token", "... expected Env>0".
  OutcomeOf<HostID> GetHostID();
  Client* client;
};

class Client {
 public:
  // Use NewClient.
  Client(std::string token, std::string base_url);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Dry-run mode: requests other than "GET" and "HEAD" are answered "200 OK" and not sent.
  void SetReadOnly(bool read_only) { readOnly_ = read_only; }
  bool ReadOnly() const { return readOnly_; }
  // The gzip level of request bodies (-1, the default, to 9).
  void SetCompressionLevel(int level) { compressionLevel_ = level; }
  int CompressionLevel() const { return compressionLevel_; }
  // The limit of one exchange (60 s); for tests.
  void SetTimeout(std::chrono::nanoseconds timeout) { http_ = xnet::Client(timeout); }

  // This client's counts.
  TrafficStats GetStats() const;

  // One request (request.h). `path` starts with "/" and may carry query text of its own;
  // `params` null: none.
  Outcome makeRequest(std::string_view method, std::string_view path, const Params* params,
                      Body body, Target target);

  // Default headers, set on every request.
  std::map<std::string, std::string> Headers;
  AgentsService Agents{this};
  AssertsService Asserts{this};
  EventsService Events{this};
  HostsService Hosts{this};
  MetricsService Metrics{this};
  PingService Ping{this};
  QueriesService Queries{this};
  InstallTokensService Tokens{this};
  // Receives the warning about replies nobody read; none: no warning.
  std::shared_ptr<Logger> Log;

  const std::string& token() const { return token_; }

 private:
  friend std::shared_ptr<Client> NewClient(std::string token);

  xnet::Client http_{kRequestTimeout};
  std::string token_;
  std::string base_url_;
  bool gzipEnabled_ = true;
  int compressionLevel_ = -1;
  bool readOnly_ = false;
  std::shared_ptr<RequestStats> stats_;
};

// A new client with `token`, over the base URL of the moment, added to the package's list.
std::shared_ptr<Client> NewClient(std::string token);

// The configuration report's data from the registry's current configuration: every option
// with its value text (already masked by the registry), source and sensitive mark.
ConfigData ConfigDataFromOptions(const config::CurrentOptions& options);

// ---------------------------------------------------------------------------------------------

template <class T>
Outcome HostsService::ModifyProperties(uint64_t host, const T& record) {
  return client->makeRequest("PUT", "/hosts/" + std::to_string(host), nullptr, Body::Json(record),
                             Target());
}

}  // namespace tq::api

#endif  // TQ_TRANSPORT_API_CLIENT_H_
