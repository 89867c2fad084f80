/*
 * Turns query samples into JSON, posts them to the gateway and decodes the reply. SaveSamples
 * hands the list and an empty reply to makeRequest, which joins the client's settings with kFlavor
 * and leaves the exchange to api::MakeRequest. The WriteValue and ReadValue overloads define the
 * wire form of the two records, and both readers go through ReadObject. The base URL is
 * process-wide state that NewClient copies, so a later SetBaseURL does not reach a client already
 * made.
 */
#include "transport/gateway/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

namespace tq::gateway {

namespace {

constexpr api::Flavor kFlavor{kVersion, "sg-client does not follow HTTP redirects",
                              /*status_error_counts_bytes=*/false,
                              /*empty_params_give_mark=*/true};

// Made on first use and never destroyed, so code that runs during static destruction can still
// read the setting.
api::TextSetting& BaseURLSetting() {
  static auto* url = new api::TextSetting(kDefaultBaseURL);
  return *url;
}

// The size check comes first because this form of std::equal would otherwise read past the end of
// a shorter b. The casts are needed because tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads the members of an object into a record's fields: a key matches its field exactly, or
// else ignoring ASCII case; keys the record lacks are skipped.
struct FieldReader {
  std::string_view key;
  std::function<void(const nlohmann::json&, api::DecodeState&)> read;
};

// A null leaves the record untouched, and so does a missing member: both keep the values the
// record already had. Any other non-object is reported against `type`.
void ReadObject(const nlohmann::json& j, std::string_view record, std::string_view type,
                const std::vector<FieldReader>& fields, api::DecodeState& st) {
  if (j.is_null()) return;
  if (!j.is_object()) {
    st.TypeError(api::internal::JsonKind(j), type);
    return;
  }
  for (const auto& [key, value] : j.items()) {
    const FieldReader* match = nullptr;
    for (const FieldReader& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    // Runs only after the exact pass has failed for the whole list, so an exact match wins
    // whatever the field order. "TEXT" finds no exact key and lands here on "text".
    if (match == nullptr) {
      for (const FieldReader& f : fields) {
        if (EqualFold(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    // The reader may itself decode a nested record and change the name, so it is put back
    // afterwards. Together with the pushed key it gives error paths such as
    // "SaveSamplesResponse.hashes"; the field's own spelling is pushed, not the input's.
    const std::string_view saved_name = st.struct_name;
    st.struct_name = record;
    st.fields.push_back(match->key);
    match->read(value, st);
    st.fields.pop_back();
    st.struct_name = saved_name;
  }
}

}  // namespace

void SetBaseURL(std::string url) { BaseURLSetting().Set(std::move(url)); }
std::string BaseURL() { return BaseURLSetting().Get(); }

void WriteValue(kit::JsonWriter& w, const QuerySample& v, unsigned) {
  w.BeginObject();
  w.Key("text").String(v.Text);
  w.Key("plan");
  // An empty text is not a JSON value, so null stands in and the "plan" key is present in every
  // record.
  if (v.Plan.empty()) {
    w.Null();
  } else {
    w.Raw(v.Plan);
  }
  w.Key("planErrMsg").String(v.PlanErrMsg);
  if (!v.TqSgID.empty()) w.Key("tqsgId").String(v.TqSgID);
  w.EndObject();
}

void ReadValue(const nlohmann::json& j, QuerySample& v, unsigned, api::DecodeState& st) {
  ReadObject(
      j, "QuerySample", "client.QuerySample",
      {{"text", [&](const nlohmann::json& e, auto& s) { api::ReadValue(e, v.Text, 0, s); }},
       {"plan",
        [&](const nlohmann::json& e, auto& s) { api::ReadValue(e, v.Plan, api::kRawJson, s); }},
       {"planErrMsg",
        [&](const nlohmann::json& e, auto& s) { api::ReadValue(e, v.PlanErrMsg, 0, s); }},
       {"tqsgId", [&](const nlohmann::json& e, auto& s) { api::ReadValue(e, v.TqSgID, 0, s); }}},
      st);
}

// The pointer only selects the overload and is not read.
std::string GoTypeName(const QuerySample*, unsigned) { return "client.QuerySample"; }

void WriteValue(kit::JsonWriter& w, const SaveSamplesResponse& v, unsigned) {
  w.BeginObject();
  w.Key("hashes");
  // Qualified because the overloads of this namespace hide the api ones from plain lookup.
  api::WriteValue(w, v.SampleIds, 0);
  w.Key("known").Int(v.Known);
  w.Key("queued").Int(v.Queued);
  w.Key("overload").Int(v.Overload);
  w.EndObject();
}

void ReadValue(const nlohmann::json& j, SaveSamplesResponse& v, unsigned, api::DecodeState& st) {
  ReadObject(
      j, "SaveSamplesResponse", "client.SaveSamplesResponse",
      {{"hashes", [&](const nlohmann::json& e, auto& s) { api::ReadValue(e, v.SampleIds, 0, s); }},
       {"known", [&](const nlohmann::json& e, auto& s) { api::ReadValue(e, v.Known, 0, s); }},
       {"queued", [&](const nlohmann::json& e, auto& s) { api::ReadValue(e, v.Queued, 0, s); }},
       {"overload",
        [&](const nlohmann::json& e, auto& s) { api::ReadValue(e, v.Overload, 0, s); }}},
      st);
}

std::string GoTypeName(const SaveSamplesResponse*, unsigned) {
  return "client.SaveSamplesResponse";
}

// The value is handed over even when the call failed, so callers must check the outcome before
// trusting the ids: a 500 reply with a "hashes" list gives both an error and ids.
OutcomeOf<SaveSamplesResponse> QueriesService::SaveSamples(
    const std::vector<QuerySample>& samples) {
  SaveSamplesResponse reply;
  Outcome o = client->makeRequest("POST", "/queries/samples", nullptr, Body::Json(samples),
                                  Target::Json(reply));
  OutcomeOf<SaveSamplesResponse> r;
  r.response = std::move(o.response);
  r.error = std::move(o.error);
  r.value = std::move(reply);
  return r;
}

Client::Client(std::string token, std::string base_url, xnet::Client http)
    : http_(std::move(http)), token_(std::move(token)), base_url_(std::move(base_url)) {
  // Reads the member token_, because the parameter has already been moved from.
  Headers = api::DefaultHeaders(token_, fmt::format("tessaloquin-go-sg-client/{}", kClientVersion));
}

Outcome Client::makeRequest(std::string_view method, std::string_view path, const Params* params,
                            Body body, Target target) {
  // The settings are matched by position, so their order must follow RequestEnv.
  const api::RequestEnv env{kFlavor,   base_url_, Headers, gzipEnabled_, compressionLevel_,
                            readOnly_, Log.get(), http_,   nullptr};
  return api::MakeRequest(env, method, path, params, std::move(body), std::move(target));
}

std::shared_ptr<Client> NewClient(std::string token) {
  std::shared_ptr<const xnet::Client> def = xnet::DefaultClient();
  // Copied so that replacing the default client later leaves this one unchanged; without a
  // default, a client with a zero duration is built.
  xnet::Client http = def ? *def : xnet::Client(std::chrono::nanoseconds::zero());
  return std::make_shared<Client>(std::move(token), BaseURL(), std::move(http));
}

std::string buildQueryString(const Params* params) {
  if (params == nullptr) return {};
  if (params->empty()) return "?";
  return api::EncodeQuery(*params);
}

}  // namespace tq::gateway
