// The service objects of the API client: one method per endpoint.
#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "kit/gotext.h"
#include "kit/json_writer.h"
#include "transport/api/client.h"
#include "transport/api/gzip.h"

namespace tq::api {

namespace {

using StringMap = std::map<std::string, std::string>;

// A numeric id needs no escaping in a URL: host 42 gives "/hosts/42". The text starts with "/" and
// takes a suffix such as "/config" directly.
std::string HostPath(uint64_t host) { return fmt::format("/hosts/{}", host); }
// The agent name goes in exactly as given, without escaping here, so it must already be usable as
// one path segment.
std::string AgentPath(uint64_t host, std::string_view agent) {
  return fmt::format("/hosts/{}/agents/{}", host, agent);
}

// Copies the reply and the error of a call into one with a result.
template <class T>
OutcomeOf<T> With(Outcome o, T value) {
  // The value is carried over whether or not the call failed, so a caller can still see what the
  // reply left in it. Both arguments are consumed.
  OutcomeOf<T> r;
  r.response = std::move(o.response);
  r.error = std::move(o.error);
  r.value = std::move(value);
  return r;
}

// A request with the empty map {} as body and a result decoded from the reply.
template <class T>
OutcomeOf<T> GetWithEmptyBody(Client* c, const std::string& path) {
  // The body keeps a reference to this map and encodes it only while the request is being made, so
  // it has to outlive the call. Being static and const, one map serves concurrent calls.
  static const StringMap kEmpty;
  T value{};
  // The target writes into `value` through a reference. It may be moved out only after this call
  // has returned.
  Outcome o = c->makeRequest("GET", path, nullptr, Body::Json(kEmpty), Target::Json(value));
  return With(std::move(o), std::move(value));
}

// A request without body and a result decoded from the reply.
template <class T>
OutcomeOf<T> GetNoBody(Client* c, const std::string& path, const Params* params = nullptr) {
  // A failed call, or a reply without a body, leaves this value-initialized result in place, and
  // the caller gets it together with the outcome.
  T value{};
  Outcome o = c->makeRequest("GET", path, params, Body(), Target::Json(value));
  return With(std::move(o), std::move(value));
}

// A fixed ASCII set, so the result does not depend on the locale and a char with a negative value
// is simply no blank.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string TrimSpace(std::string_view s) {
  // The kept text is the half-open range [b, e). Blanks inside it stay: "  a b " becomes "a b".
  // For an all-blank text the first loop stops at b == e and the result is empty.
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// A value's default text form: numbers in decimal, booleans as true or false, texts as they
// are; lists as "[a b]" and objects as "map[k:v]".
std::string DefaultText(const nlohmann::json& v) {
  // Switching on the stored type keeps signed, unsigned and floating numbers apart, so an unsigned
  // value above the int64_t range still prints correctly.
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return kit::FormatFloatV(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      // Elements are formatted recursively and separated by one blank, without quotes or commas:
      // [1, "a", [true]] becomes "[1 a [true]]". An empty list gives "[]".
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += DefaultText(v[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      // Members come in the object's own iteration order, and nested values go through the same
      // function: {"a": 1, "b": [2, 3]} becomes "map[a:1 b:[2 3]]".
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + DefaultText(e);
      }
      return out + "]";
    }
    // Null ends up here, also inside a list or an object: [1, null] becomes "[1 <nil>]".
    default:
      return "<nil>";
  }
}

// A decimal integer with an optional sign; nothing else around it.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  // std::from_chars accepts a leading '-' but no '+', so the plus is removed by hand. Without the
  // second test "+-5" would then be read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  int64_t n = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // The end pointer must reach the end of the text, so "60s" is refused instead of read as 60. A
  // lone "+" is empty by now, and a number outside int64_t sets r.ec; both give nothing.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

const kit::Error& ErrEmptyHostType() {
  // Created on first use and never deleted, so the returned reference stays valid until the
  // process ends, even while other static objects are being destroyed.
  static const auto* err = new kit::Error("empty host type");
  return *err;
}

ConfigData ConfigDataFromOptions(const config::CurrentOptions& options) {
  ConfigData data;
  // The map must exist before the loop writes through it. It also makes an empty set of options a
  // present, empty map rather than an absent one. Values are copied unmasked; ReportConfig does
  // the masking.
  data.Elems.emplace();
  for (const auto& [name, option] : options) {
    (*data.Elems)[name] = ConfigElem{option.Value, option.Source, option.Sensitive};
  }
  return data;
}

// ---------------------------------------------------------------------------------------------
// Agents.

Outcome AgentsService::CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status) {
  return client->makeRequest("POST", AgentPath(host, agent) + "/checkin", nullptr,
                             Body::Json(status), Target());
}

Outcome AgentsService::PublishFeatures(uint64_t host, std::string_view agent,
                                       const std::vector<AgentFeature>& features) {
  return client->makeRequest("POST", AgentPath(host, agent) + "/features", nullptr,
                             Body::Json(features), Target());
}

OutcomeOf<StringMap> AgentsService::GetConfig(uint64_t host, std::string_view agent) {
  // The request carries {} as its body, unlike HostsService::GetConfig, which sends none.
  return GetWithEmptyBody<StringMap>(client, AgentPath(host, agent) + "/config");
}

Outcome AgentsService::ReportConfig(uint64_t host, std::string_view agent, const ConfigData& data) {
  static constexpr std::string_view kSecretPrefix = "secret-";
  // Masking works on a separate copy, so the caller's `data` keeps its real values. The map is
  // created even when `data` has none, and the service then gets an empty one.
  ConfigData masked;
  masked.Elems.emplace();
  if (data.Elems) {
    for (const auto& [name, elem] : *data.Elems) {
      // Copying the whole element first keeps its other fields; only the value is replaced below.
      ConfigElem copy = elem;
      // An absent or empty value is reported unchanged, so an option that is not set can still be
      // told from one that is masked.
      if (elem.Value && !elem.Value->empty()) {
        // rfind with position 0 is a starts-with test. It comes first, so an option named
        // "secret-x" is reported as "secret" even when it is also marked sensitive.
        if (name.rfind(kSecretPrefix, 0) == 0) {
          copy.Value = "secret";
        } else if (elem.Sensitive || name == "api-token") {
          // "api-token" is masked by name, whether or not its element carries the Sensitive flag.
          copy.Value = "<sensitive>";
        } else {
          // The remaining values go out as config::MaskOptionValue returns them, not as they were
          // passed in.
          copy.Value = config::MaskOptionValue(name, *elem.Value);
        }
      }
      (*masked.Elems)[name] = std::move(copy);
    }
  }
  // The reply is decoded so that it does not count as unread, then dropped. A reply that is not a
  // map of texts still surfaces as the call's error.
  StringMap reply;
  Outcome o = client->makeRequest("PUT", AgentPath(host, agent) + "/config/current?version=1",
                                  nullptr, Body::Json(masked), Target::Json(reply));
  return o;
}

Outcome AgentsService::SendProfile(uint64_t host, std::string_view agent, std::string_view name,
                                   std::string_view profile) {
  // The lambda holds only a view of `profile`, so the bytes must stay alive until the call
  // returns. Encoding runs inside the request, after the dry-run check, so a read-only client
  // skips that work.
  Body body = Body::Encoded([profile]() -> kit::Result<std::string> {
    kit::JsonWriter w;
    // Reserves at the base64 ratio of 4 characters per 3 bytes, plus 8 for the last partial group
    // and the quotes. For 10 bytes that is 10 / 3 * 4 + 8 = 20, where 16 characters and two quotes
    // are needed.
    w.Reserve(profile.size() / 3 * 4 + 8);
    w.Bytes(profile);
    return std::move(w).Finish();
  });
  return client->makeRequest("POST", fmt::format("{}/profiles/{}", AgentPath(host, agent), name),
                             nullptr, std::move(body), Target());
}

OutcomeOf<AgentsService::AgentListing> AgentsService::List(uint64_t host,
                                                           std::string_view bin_set) {
  std::string path = fmt::format("/hosts/{}/agents", host);
  // This parameter is written into the path by hand, so it has to be escaped here: an unescaped
  // "&" in the name would begin another parameter. An empty name leaves the filter out.
  if (!bin_set.empty()) path += "?binSet=" + QueryEscape(bin_set);
  OutcomeOf<agentList> got = GetNoBody<agentList>(client, path);
  AgentListing listing;
  // A reply without the list, like a failed call, gives an empty vector; the caller has to look at
  // the error to tell the cases apart.
  if (got.value.Data) listing.agents = std::move(*got.value.Data);
  listing.expires = got.value.Expires;
  // The cast hands over only the response and error part of `got`. Its value has a different type
  // and has already been taken apart above.
  return With(static_cast<Outcome&&>(got), std::move(listing));
}

OutcomeOf<StringMap> AgentsService::Put(uint64_t host, const std::vector<Agent>& agents) {
  StringMap reply;
  Outcome o = client->makeRequest("PUT", fmt::format("/hosts/{}/agents", host), nullptr,
                                  Body::Json(agents), Target::Json(reply));
  return With(std::move(o), std::move(reply));
}

OutcomeOf<std::vector<Command>> AgentsService::ListCommands(uint64_t host, std::string_view agent) {
  OutcomeOf<commandContainer> got =
      GetNoBody<commandContainer>(client, AgentPath(host, agent) + "/commands");
  std::vector<Command> commands;
  // The service wraps the list in a container record; callers get the bare vector, empty when the
  // container holds no list.
  if (got.value.Data) commands = std::move(*got.value.Data);
  return With(static_cast<Outcome&&>(got), std::move(commands));
}

Outcome AgentsService::UpdateCommand(uint64_t host, std::string_view agent,
                                     const Command& command) {
  // The command's Id chooses the resource in the path, and the whole command is sent as the body.
  return client->makeRequest("PUT",
                             fmt::format("{}/commands/{}", AgentPath(host, agent), command.Id),
                             nullptr, Body::Json(command), Target());
}

OutcomeOf<StringMap> AgentsService::SetConfig(uint64_t host, std::string_view agent,
                                              const StringMap& config) {
  // The values are sent as given, without the masking ReportConfig applies, and the service's
  // answering map is returned to the caller.
  StringMap reply;
  Outcome o = client->makeRequest("PUT", AgentPath(host, agent) + "/config", nullptr,
                                  Body::Json(config), Target::Json(reply));
  return With(std::move(o), std::move(reply));
}

OutcomeOf<StringMap> AgentsService::GetCurrentConfig(uint64_t host, std::string_view agent) {
  // Reads the same resource that ReportConfig writes.
  return GetWithEmptyBody<StringMap>(client, AgentPath(host, agent) + "/config/current");
}

Outcome AgentsService::SendLog(uint64_t host, std::string_view agent, uint64_t id,
                               std::shared_ptr<ByteSource> source) {
  // The final `true` lets the client compress the log text. The source is closed however the call
  // ends, so it cannot be sent a second time.
  return client->makeRequest("POST", fmt::format("{}/log?id={}", AgentPath(host, agent), id),
                             nullptr, stream{std::move(source), "text/plain", "", true}, Target());
}

OutcomeOf<std::string> AgentsService::GetStorageValue(uint64_t host, std::string_view agent,
                                                      std::string_view key) {
  std::string value;
  // The writer appends, so the value comes out whole even if the body arrives in several pieces.
  // After an error status the reply body lands here too, so `value` is the stored value only when
  // the call succeeded.
  streamWriter writer{[&value](std::string_view bytes) {
                        value.append(bytes);
                        return kit::Ok();
                      },
                      "application/octet-stream", ""};
  Outcome o = client->makeRequest("GET", fmt::format("{}/storage/{}", AgentPath(host, agent), key),
                                  nullptr, Body(), Target(&writer));
  return With(std::move(o), std::move(value));
}

Outcome AgentsService::SetStorageValue(uint64_t host, std::string_view agent, std::string_view key,
                                       std::shared_ptr<ByteSource> source, uint32_t expires) {
  Params params;
  // An `expires` of 0 means that no expiry is sent at all, rather than a zero one.
  if (expires != 0) params["expires"] = std::to_string(expires);
  // The parameter map is passed even when empty, which is not the same as null: with
  // empty_params_give_mark set, the URL then ends in a lone "?". The final `false` keeps the
  // client from compressing the bytes.
  return client->makeRequest(
      "PUT", fmt::format("{}/storage/{}", AgentPath(host, agent), key), &params,
      stream{std::move(source), "application/octet-stream", "", false}, Target());
}

Outcome AgentsService::DeleteStorageValue(uint64_t host, std::string_view agent,
                                          std::string_view key) {
  return client->makeRequest("DELETE", fmt::format("{}/storage/{}", AgentPath(host, agent), key),
                             nullptr, Body(), Target());
}

// ---------------------------------------------------------------------------------------------
// Asserts and events.

Outcome AssertsService::Create(const std::vector<Assert>& asserts) {
  return client->makeRequest("POST", "/asserts/asserts", nullptr, Body::Json(asserts), Target());
}

Outcome EventsService::Create(Event& event) {
  // This fills in the caller's own event, and the group stays set after the call, also when the
  // call fails.
  if (event.Group.empty()) event.Group = "system";
  return client->makeRequest("POST", "/events", nullptr, Body::Json(event), Target());
}

// ---------------------------------------------------------------------------------------------
// Hosts.

OutcomeOf<std::vector<Host>> HostsService::List(
    const std::vector<std::map<std::string, nlohmann::json>>& filters) {
  // All filters are merged into one parameter map. When two of them use the same name the later
  // one wins: {"a": 1} followed by {"a": 2} sends only a=2.
  Params params;
  for (const auto& filter : filters) {
    for (const auto& [name, value] : filter) params[name] = DefaultText(value);
  }
  // GetWithEmptyBody takes no parameters, so its static empty body is repeated here beside the
  // filters.
  static const StringMap kEmpty;
  hostList reply;
  Outcome o =
      client->makeRequest("GET", "/hosts", &params, Body::Json(kEmpty), Target::Json(reply));
  std::vector<Host> hosts;
  if (reply.Data) hosts = std::move(*reply.Data);
  return With(std::move(o), std::move(hosts));
}

Outcome HostsService::PutConfig(uint64_t host, const StringMap& config) {
  return client->makeRequest("PUT", HostPath(host) + "/config", nullptr, Body::Json(config),
                             Target());
}

OutcomeOf<StringMap> HostsService::GetCredentials(uint64_t host, std::string_view type) {
  // An empty type is refused before anything is sent, so the result has no response and its
  // StatusCode() is 0.
  if (type.empty()) {
    OutcomeOf<StringMap> r;
    r.error = ErrEmptyHostType();
    return r;
  }
  return GetWithEmptyBody<StringMap>(client,
                                     fmt::format("{}/credentials?type={}", HostPath(host), type));
}

Outcome HostsService::SetCredentials(uint64_t host, std::string_view type,
                                     const StringMap& credentials) {
  // The same check as in GetCredentials, with the same error object, and likewise nothing is sent.
  if (type.empty()) {
    Outcome r;
    r.error = ErrEmptyHostType();
    return r;
  }
  return client->makeRequest("PUT", fmt::format("{}/credentials?type={}", HostPath(host), type),
                             nullptr, Body::Json(credentials), Target());
}

Outcome HostsService::ReportVariables(uint64_t host, const StringMap& variables) {
  return client->makeRequest("PUT", HostPath(host) + "/variables", nullptr, Body::Json(variables),
                             Target());
}

OutcomeOf<int64_t> HostsService::SetCluster(uint64_t host, std::string_view name) {
  // Blanks around the name are removed before sending; a name made only of blanks is sent as an
  // empty text.
  const StringMap body{{"name", TrimSpace(name)}};
  std::map<std::string, int64_t> reply;
  // The result starts at 0 and is set only on the last step, so every failure below returns 0
  // beside its error.
  OutcomeOf<int64_t> r =
      With<int64_t>(client->makeRequest("PUT", HostPath(host) + "/cluster", nullptr,
                                        Body::Json(body), Target::Json(reply)),
                    0);
  if (r.error) return r;
  if (!r.response) {
    r.error = kit::Error("no payload");
    return r;
  }
  // Every 2xx reply counts as success.
  if (!IsSuccessStatus(r.response->status_code)) {
    // Statuses above 299 have already come back as an error, so this catches codes below 200.
    r.error = kit::Error("unexpected http status");
    return r;
  }
  // Using find keeps a missing field apart from a cluster id of 0, which is accepted; negative ids
  // are refused. A read-only client gets "200 OK" without a body, so its call ends with this
  // error.
  auto it = reply.find("cluster");
  if (it == reply.end() || it->second < 0) {
    r.error = kit::Error("cluster field invalid or not present");
    return r;
  }
  r.value = it->second;
  return r;
}

Outcome HostsService::ModifyTags(uint64_t host, const TagsPayload& tags) {
  return client->makeRequest("PUT", HostPath(host) + "/tags", nullptr, Body::Json(tags), Target());
}

OutcomeOf<Host> HostsService::Create(const Host& host) {
  // The service's record is decoded into a separate object, so the `host` passed in stays as it
  // was.
  Host created;
  Outcome o =
      client->makeRequest("POST", "/hosts", nullptr, Body::Json(host), Target::Json(created));
  return With(std::move(o), std::move(created));
}

Outcome HostsService::Delete(uint64_t host) {
  return client->makeRequest("DELETE", HostPath(host), nullptr, Body(), Target());
}

OutcomeOf<HostAgentsResponse> HostsService::RegisterMultiple(const HostAgentsRequest& request) {
  HostAgentsResponse reply;
  // Shares the "/hosts" path with Create; the PUT method and "multi=true" mark the request as one
  // for several hosts.
  Outcome o = client->makeRequest("PUT", "/hosts?multi=true", nullptr, Body::Json(request),
                                  Target::Json(reply));
  return With(std::move(o), std::move(reply));
}

OutcomeOf<StringMap> HostsService::GetConfig(uint64_t host) {
  return GetNoBody<StringMap>(client, HostPath(host) + "/config");
}

// ---------------------------------------------------------------------------------------------
// Metrics.

Outcome MetricsService::AddSeries(const std::vector<HostMetrics>& series) {
  return client->makeRequest("POST", "/metrics/series", nullptr, Body::Json(series), Target());
}

// The bytes must already be gzip-compressed JSON, such as GetSeriesCompressed returns. They are
// labelled "gzip" and the final `false` stops the client from compressing them again. The view is
// copied, so the source owns its bytes.
Outcome MetricsService::AddSeriesCompressed(std::string_view gzipped) {
  return client->makeRequest("POST", "/metrics/series", nullptr,
                             stream{std::make_shared<MemorySource>(std::string(gzipped)),
                                    "application/json", "gzip", false},
                             Target());
}

Outcome MetricsService::AddSeriesCompressed(const std::vector<HostMetrics>& series) {
  // Nothing is compressed here: whether the body goes out compressed depends on the client's own
  // setting.
  return AddSeries(series);
}

kit::Result<std::string> MetricsService::GetSeriesCompressed(
    const std::vector<HostMetrics>& series) {
  kit::Result<std::string> json = EncodeJson(series);
  if (!json.ok()) return json.error();
  // Uses the client's compression level but sends nothing, so the result can be kept and passed to
  // AddSeriesCompressed later.
  return GzipBytes(*json, client->CompressionLevel());
}

kit::Result<std::vector<HostMetrics>> MetricsService::UncompressSeries(std::string_view gzipped) {
  // Reverses GetSeriesCompressed: decompress, then decode. The first step that fails supplies the
  // error, and a partly decoded list is dropped.
  kit::Result<std::string> json = unGzipPayload(gzipped);
  if (!json.ok()) return json.error();
  std::vector<HostMetrics> series;
  if (kit::Status st = DecodeJson(*json, series); !st.ok()) return st.error();
  return series;
}

// ---------------------------------------------------------------------------------------------
// Ping.

Outcome PingService::ping(std::string_view path) {
  // HEAD is one of the two methods a read-only client really sends, so a ping reaches the service
  // in that mode too.
  Outcome o = client->makeRequest("HEAD", path, nullptr, Body(), Target());
  if (o.error) return o;
  // Every 2xx reply counts as success.
  if (o.response && !IsSuccessStatus(o.response->status_code)) {
    // Reached for codes below 200, since higher failures have returned above. The response stays
    // in the outcome beside the error.
    o.error = kit::Error("HTTP Status Code: " + o.response->status);
  }
  return o;
}

Outcome PingService::Ping() { return ping("/ping"); }
Outcome PingService::AuthPing() { return ping("/ping?auth=1"); }

// ---------------------------------------------------------------------------------------------
// Queries.

Outcome QueriesService::BulkCreate(const std::vector<Query>& queries) {
  // BulkCreate and Create share this path: PUT carries a list, POST a single query.
  return client->makeRequest("PUT", "/queries", nullptr, Body::Json(queries), Target());
}

Outcome QueriesService::AddSamples(const std::vector<QuerySample>& samples) {
  return client->makeRequest("POST", "/queries/samples", nullptr, Body::Json(samples), Target());
}

Outcome QueriesService::Create(const Query& query) {
  return client->makeRequest("POST", "/queries", nullptr, Body::Json(query), Target());
}

OutcomeOf<std::vector<QuerySample>> QueriesService::ListSamples(const SampleFilter& filter) {
  Params params;
  params["query"] = std::to_string(filter.Query);
  // The hosts become one comma-separated parameter: 3 and 7 give "3,7". An empty list still sends
  // the parameter, with an empty value.
  params["host"] = fmt::format("{}", fmt::join(filter.Hosts, ","));
  params["from"] = std::to_string(filter.From);
  params["until"] = std::to_string(filter.Until);
  if (filter.NestText) params["nest"] = "text";
  // A limit of 0 is left out, which leaves the number of samples to the service.
  if (filter.Limit != 0) params["limit"] = std::to_string(filter.Limit);
  return GetNoBody<std::vector<QuerySample>>(client, "/queries/samples", &params);
}

OutcomeOf<QueriesService::WaitExclusions> QueriesService::GetWaitTypeExclusions(
    const WaitTypeParams& wait) {
  // One day in seconds: 24 * 3600.
  static constexpr int64_t kDefaultRefresh = 86400;
  static constexpr std::string_view kMaxAge = "max-age=";
  // All three parameters are sent even when their text is empty.
  const Params params{
      {"hostType", wait.HostType}, {"dbName", wait.DBName}, {"dbVersion", wait.DBVersion}};
  OutcomeOf<WaitTypeExclusions> got =
      GetNoBody<WaitTypeExclusions>(client, "/queries/waits/exclusions", &params);
  WaitExclusions result;
  if (got.value.Data) result.types = std::move(*got.value.Data);
  if (!got.error) {
    // The default applies only to a successful call and is overwritten below when the header holds
    // a usable number.
    result.refresh_seconds = kDefaultRefresh;
    const std::string header =
        got.response ? got.response->header.Get("X-TQ-Wait-Exclusion-Refresh") : "";
    if (header.rfind(kMaxAge, 0) == 0) {
      // Only a whole number of at least 1 counts. "max-age=600" gives 600, while "max-age=0" and
      // "max-age=600, private" keep the 86400, because ParseDecimal accepts nothing after the
      // digits.
      std::optional<int64_t> n = ParseDecimal(std::string_view(header).substr(kMaxAge.size()));
      if (n && *n >= 1) result.refresh_seconds = *n;
    }
  }
  return With(static_cast<Outcome&&>(got), std::move(result));
}

Outcome QueriesService::AddDeadlocks(const std::vector<Deadlock>& deadlocks) {
  return client->makeRequest("PUT", "/queries/deadlocks", nullptr, Body::Json(deadlocks), Target());
}

// ---------------------------------------------------------------------------------------------
// Install tokens.

OutcomeOf<HostID> InstallTokensService::GetHostID() {
  OutcomeOf<HostID> r = GetNoBody<HostID>(client, "/installtokens");
  // A failed call keeps its own error; the checks below would otherwise replace it with a
  // complaint about empty fields.
  if (r.error) return r;
  // The checks run in order and the first that fails names the error. The decoded value stays in
  // the result, so callers must test the error before using it.
  if (r.value.Hash.empty()) {
    r.error = kit::Error("invalid API response: blank Hash");
  } else if (r.value.Hash == client->token() && r.value.ID != 0) {
    // A Hash equal to the client's own token must come with ID 0: such a reply with ID 7 fails
    // here, while one with ID 0 goes on to the Env check.
    r.error = kit::Error("invalid API response: expected ID=0 for invariant token");
  } else if (r.value.Env == 0) {
    r.error = kit::Error("invalid API response: expected Env>0");
  }
  return r;
}

}  // namespace tq::api
