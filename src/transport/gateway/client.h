// The agent's client of a security gateway: an on-premises service that stores the texts and
// plans of query samples, so that the service API receives only a reference to them ("TQSG:"
// and the gateway's id).
//
//   gateway::SetBaseURL(security_gateway_option);   // before the client is made
//   std::shared_ptr<gateway::Client> sg = gateway::NewClient("");
//   auto saved = sg->Queries.SaveSamples(samples);  // one id per sample, in order
//
// It follows the request conventions of the API client (transport/api/request.h) with these
// differences: the version path is "v1"; the HTTP client is a copy of the process default client
// as it is when NewClient runs (its time limit and transport); a status above 299 is the error
// "HTTP Status Code: <status>" without a byte count; a redirect is refused with "sg-client does
// not follow HTTP redirects"; a present but empty parameter map gives a lone "?"; there are no
// traffic statistics.
//
// Thread-safety: nothing changes after construction; any task may call it.
#ifndef TQ_TRANSPORT_GATEWAY_CLIENT_H_
#define TQ_TRANSPORT_GATEWAY_CLIENT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "kit/json_writer.h"
#include "transport/api/json.h"
#include "transport/api/request.h"
#include "transport/xnet/http.h"

namespace tq::gateway {

using api::ApiResponse;
using api::Body;
using api::Logger;
using api::Outcome;
using api::OutcomeOf;
using api::Params;
using api::stream;
using api::Target;

inline constexpr std::string_view kDefaultBaseURL = "https://127.0.0.1:1237";
inline constexpr std::string_view kVersion = "v1";
inline constexpr std::string_view kClientVersion = "v0.1";

// The root of every request URL of clients made afterwards.
void SetBaseURL(std::string url);
std::string BaseURL();

// A text holding a JSON value, written as that value (compacted; an empty text as null; an
// invalid text fails the encoding), and read as the raw text of the value ("null" for null).
using RawJsonString = std::string;

// The gateway's id of one stored sample.
using SampleID = std::string;

// The gateway's sample record (not the API's QuerySample).
struct QuerySample {
  std::string Text;        // "text"
  RawJsonString Plan;      // "plan"
  std::string PlanErrMsg;  // "planErrMsg"
  std::string TqSgID;      // "tqsgId", left out when empty
};

struct SaveSamplesResponse {
  std::vector<SampleID> SampleIds;  // "hashes": one id per sample sent, in order
  int64_t Known = 0;                // "known"
  int64_t Queued = 0;               // "queued"
  int64_t Overload = 0;             // "overload"
};

void WriteValue(kit::JsonWriter& w, const QuerySample& v, unsigned opts);
void ReadValue(const nlohmann::json& j, QuerySample& v, unsigned opts, api::DecodeState& st);
std::string GoTypeName(const QuerySample*, unsigned opts);
void WriteValue(kit::JsonWriter& w, const SaveSamplesResponse& v, unsigned opts);
void ReadValue(const nlohmann::json& j, SaveSamplesResponse& v, unsigned opts,
               api::DecodeState& st);
std::string GoTypeName(const SaveSamplesResponse*, unsigned opts);

class Client;

class QueriesService {
 public:
  explicit QueriesService(Client* c) : client(c) {}
  // "POST" /queries/samples with the list; the reply decoded into a fresh response, returned
  // whatever the outcome.
  OutcomeOf<SaveSamplesResponse> SaveSamples(const std::vector<QuerySample>& samples);
  Client* client;
};

class Client {
 public:
  // Use NewClient.
  Client(std::string token, std::string base_url, xnet::Client http);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request (api/request.h). `params` null: none.
  Outcome makeRequest(std::string_view method, std::string_view path, const Params* params,
                      Body body, Target target);

  // Default headers, set on every request.
  std::map<std::string, std::string> Headers;
  QueriesService Queries{this};
  // Receives the warning about replies nobody read; none (the program sets none): no warning.
  std::shared_ptr<Logger> Log;

 private:
  xnet::Client http_;
  std::string token_;
  std::string base_url_;
  bool gzipEnabled_ = true;
  int compressionLevel_ = -1;
  bool readOnly_ = false;
};

// A new client with `token` (empty in this program: the header then reads "Bearer"), over the
// base URL and a copy of the default HTTP client of the moment.
std::shared_ptr<Client> NewClient(std::string token);

// "" for no parameters; otherwise "?" and the parameters form-encoded in name order.
std::string buildQueryString(const Params* params);

}  // namespace tq::gateway

#endif  // TQ_TRANSPORT_GATEWAY_CLIENT_H_
