/*
 * Fetches one page of parameters per call and builds the client that does so. NewParameterStore
 * settles environment, region, endpoint and credential chain and hands them to SsmClient. Its
 * GetParametersByPath writes the JSON body once and runs Attempt until a page arrives, a failure
 * is final or the attempts run out. Attempt signs and sends a single request and sorts the reply
 * into an Outcome, with ParseParametersPage reading the successful ones. Credentials are recorded
 * before signing, so that Redact can mask them in whatever fails afterwards.
 */
#include "transport/awsps/ssm.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <utility>

#include "foundation/log/log.h"
#include "kit/gotext.h"

namespace tq::awsps {
namespace {

constexpr std::string_view kService = "ssm";
constexpr std::string_view kTarget = "AmazonSSM.GetParametersByPath";
constexpr std::string_view kContentType = "application/x-amz-json-1.1";
// A page holds at most ten parameters of at most 8 KB each; anything far beyond is refused.
constexpr size_t kMaxReply = 4 << 20;
// Applies to the code and to the message separately, so a refusal may show both at this length.
constexpr size_t kMaxShownMessage = 300;
constexpr auto kMaxPause = std::chrono::seconds(20);

// Matches the bare code left by ErrorCode. This matters for replies such as a 400 with
// "ThrottlingException", which the status alone would make final.
bool IsThrottleOrTransient(std::string_view code) {
  static const std::set<std::string_view> kCodes = {
      "Throttling",
      "ThrottlingException",
      "ThrottledException",
      "RequestThrottledException",
      "TooManyRequestsException",
      "RequestLimitExceeded",
      "RequestThrottled",
      "SlowDown",
      "ProvisionedThroughputExceededException",
      "BandwidthLimitExceeded",
      "LimitExceededException",
      "PriorRequestNotComplete",
      "EC2ThrottledException",
      "TransactionInProgressException",
      "RequestTimeout",
      "RequestTimeoutException",
      "InternalError",
      "InternalFailure",
      "InternalServerError",
      "ServiceUnavailable",
  };
  return kCodes.count(code) > 0;
}

// Kept apart from the transient codes because a pause does not help here: the caller drops the
// credentials and goes again at once.
bool IsExpiredCredentials(std::string_view code) {
  return code == "ExpiredTokenException" || code == "ExpiredToken" || code == "RequestExpired";
}

// The error code of a service reply: "__type" of the body ("prefix#Code" or "Code"), else the
// X-Amzn-ErrorType header ("Code:uri").
std::string ErrorCode(const nlohmann::json& body, const xnet::Response& response) {
  // A body that did not parse is not an object, which leaves only the header to consult.
  std::string code;
  if (body.is_object()) {
    if (const auto it = body.find("__type"); it != body.end() && it->is_string()) {
      code = it->get<std::string>();
    } else if (const auto it2 = body.find("code"); it2 != body.end() && it2->is_string()) {
      code = it2->get<std::string>();
    }
  }
  if (code.empty()) code = response.header.Get("X-Amzn-Errortype");
  // "com.amazonaws.ssm#ValidationException" becomes "ValidationException", and "Code:uri" becomes
  // "Code".
  if (const size_t hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
  if (const size_t colon = code.find(':'); colon != std::string::npos) code.erase(colon);
  return code;
}

std::string ErrorMessage(const nlohmann::json& body) {
  if (!body.is_object()) return "";
  for (const char* key : {"message", "Message", "errorMessage"}) {
    if (const auto it = body.find(key); it != body.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return "";
}

// Cuts `text` at `limit` bytes without splitting a UTF-8 sequence.
std::string CutUtf8(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte to go. If it continues a sequence, the cut moves back to the lead
  // byte, which goes too: with limit 300 and a two-byte character at 299 and 300, 299 bytes stay.
  // The dots come on top of the limit.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "...";
}

class SsmClient : public config::ParameterStore {
 public:
  SsmClient(Options options, std::string region, xnet::Url endpoint,
            std::unique_ptr<CredentialChain> credentials)
      : options_(std::move(options)),
        clock_(options_.clock != nullptr ? *options_.clock : kit::RealClock()),
        region_(std::move(region)),
        credentials_(std::move(credentials)),
        client_(options_.request_timeout, options_.transport),
        random_(std::random_device{}()) {
    url_ = endpoint.scheme + "://" + endpoint.host +
           (endpoint.raw_path.empty() ? std::string("/") : endpoint.raw_path);
  }

  kit::Result<std::optional<config::ParametersPage>> GetParametersByPath(
      const config::ParametersByPathRequest& request) override {
    nlohmann::json body = {{"Path", request.path},
                           {"Recursive", request.recursive},
                           {"WithDecryption", request.with_decryption}};
    if (request.next_token) body["NextToken"] = *request.next_token;
    // The replace handler puts U+FFFD in place of invalid UTF-8 in the path or token; the default
    // handler would throw.
    const std::string payload = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string what = fmt::format("ssm GetParametersByPath {}", kit::Quote(request.path));

    const int max_attempts = std::max(1, options_.max_attempts);
    bool refreshed = false;
    // The loop needs no end condition: going round again requires attempt < max_attempts on both
    // ways that lead back here.
    for (int attempt = 1;; ++attempt) {
      auto outcome = Attempt(payload);
      if (outcome.page) return std::optional<config::ParametersPage>(std::move(*outcome.page));
      if (outcome.expired && !refreshed) {
        // Temporary credentials that ran out early: fetch them anew and go again at once.
        refreshed = true;
        credentials_->Invalidate();
        // The retry after a refresh counts as an attempt but skips the pause. On the last attempt
        // the credentials are still invalidated, and the refusal is reported below.
        if (attempt < max_attempts) continue;
      }
      // Covers every kind of failure, including transport and credential errors, before the text
      // reaches the log or the caller.
      const std::string reason = Redact(outcome.reason);
      if (!outcome.retry || attempt >= max_attempts) {
        const std::string tries = attempt > 1 ? fmt::format(" (after {} attempts)", attempt) : "";
        return kit::Error(fmt::format("{}: {}{}", what, reason, tries));
      }
      const auto pause = Pause(attempt);
      log::Debugf("{}: attempt {} of {} failed, trying again in {}: {}", what, attempt,
                  max_attempts, kit::FormatDuration(pause), reason);
      clock_.Sleep(pause);
    }
  }

 private:
  // The defaults make a failure final: a path that fills in only the reason, such as a signing
  // error or an unreadable page, is not tried again.
  struct Outcome {
    std::optional<config::ParametersPage> page;
    std::string reason;    // why there is no page
    bool retry = false;    // worth another attempt
    bool expired = false;  // the credentials were refused as expired
  };

  Outcome Attempt(const std::string& payload) {
    Outcome out;
    auto creds = credentials_->Get();
    if (!creds.ok()) {
      out.reason = creds.error().text();
      return out;
    }
    {
      // The lock ends with this block. Redact takes the same non-recursive mutex further down, so
      // holding it through the exchange would deadlock, and would also make concurrent calls wait
      // for each other.
      std::lock_guard<std::mutex> lock(mu_);
      secrets_.insert(creds->secret_access_key);
      if (!creds->session_token.empty()) secrets_.insert(creds->session_token);
      secrets_.insert(creds->access_key_id);
    }

    xnet::Request req;
    req.method = "POST";
    req.url = url_;
    req.header.Set("Content-Type", kContentType);
    req.header.Set("X-Amz-Target", kTarget);
    req.body = payload;
    // Signing comes after the headers and body are set, since the signature covers them, and is
    // done per attempt, so each one carries the current time and credentials.
    if (auto st = Sign(req, *creds, region_, kService, clock_.Now()); !st.ok()) {
      out.reason = st.error().text();
      return out;
    }

    auto response = client_.Do(std::move(req));
    if (!response.ok()) {
      out.reason = response.error().text();
      out.retry = true;
      return out;
    }
    xnet::Response& resp = **response;
    auto text = resp.ReadAll(kMaxReply);
    if (!text.ok()) {
      out.reason = "reading the reply: " + text.error().text();
      // The kind of failure is told by wording alone: a text with "longer than" is final, other
      // read errors are worth another attempt. Rewording that error in ReadAll would change the
      // retries.
      out.retry = text.error().text().find("longer than") == std::string::npos;
      return out;
    }

    if (resp.status_code < 200 || resp.status_code > 299) {
      // Parsing without exceptions gives a discarded value for a body such as an HTML page; the
      // status and header then describe the failure.
      const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
      // What the service says is cut short; the agent's own texts are shown whole.
      const std::string code = CutUtf8(Redact(ErrorCode(doc, resp)), kMaxShownMessage);
      // Masking comes before cutting: a secret that straddles the limit would otherwise leave a
      // fragment that no longer matches.
      const std::string message = CutUtf8(Redact(ErrorMessage(doc)), kMaxShownMessage);
      const std::string status =
          resp.status.empty() ? std::to_string(resp.status_code) : resp.status;
      if (code.empty()) {
        out.reason = "HTTP " + status;
      } else if (message.empty()) {
        out.reason = fmt::format("{} (HTTP {})", code, status);
      } else {
        out.reason = fmt::format("{}: {} (HTTP {})", code, message, status);
      }
      out.retry = resp.status_code >= 500 || resp.status_code == 429 || IsThrottleOrTransient(code);
      out.expired = IsExpiredCredentials(code);
      return out;
    }
    kit::Result<config::ParametersPage> page = ParseParametersPage(*text);
    if (page.ok()) {
      out.page = std::move(*page);
    } else {
      out.reason = page.error().text();
    }
    return out;
  }

  // The first line of `text`, with every credential of this client as "****".
  std::string Redact(std::string text) const {
    // Without a line break find_first_of gives npos, and substr keeps the whole text.
    text = text.substr(0, text.find_first_of("\r\n"));
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& secret : secrets_) {
      if (secret.empty()) continue;
      // The search resumes behind the four asterisks just written, so the mask itself is not
      // scanned again.
      for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 4)) {
        text.replace(at, secret.size(), "****");
      }
    }
    return text;
  }

  // The pause after attempt `n`: the base doubled per attempt, capped, with jitter down to half.
  std::chrono::nanoseconds Pause(int n) {
    auto pause = options_.retry_delay;
    // With a base of 200 ms, attempt 1 gives 100 to 200 ms and attempt 2 gives 200 to 400 ms.
    // Doubling stops once the cap is reached, so a large n cannot overflow the count; attempt 8
    // reaches 25.6 s, which is cut to 20 s.
    for (int i = 1; i < n && pause < kMaxPause; ++i) pause *= 2;
    pause = std::min<std::chrono::nanoseconds>(pause, kMaxPause);
    // A zero delay stays zero and draws no random number.
    if (pause.count() <= 1) return pause;
    std::lock_guard<std::mutex> lock(mu_);
    std::uniform_int_distribution<int64_t> jitter(pause.count() / 2, pause.count());
    return std::chrono::nanoseconds(jitter(random_));
  }

  // Must stay ahead of clock_ and client_: members are initialised in declaration order, and both
  // read options_.
  Options options_;
  // Only a reference, so a clock passed in the options must outlive the client.
  kit::Clock& clock_;
  std::string region_;
  std::string url_;
  std::unique_ptr<CredentialChain> credentials_;
  xnet::Client client_;
  // Guards secrets_ and random_, which concurrent calls share; mutable because Redact is const.
  mutable std::mutex mu_;
  std::set<std::string> secrets_;  // every credential used so far, for Redact
  std::mt19937_64 random_;
};

}  // namespace

kit::Result<config::ParametersPage> ParseParametersPage(std::string_view text) {
  if (text.empty()) return kit::Error("empty reply: unexpected EOF");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // An error at or past the last byte is taken as a cut-off reply. The exception's own text is
    // left out because it quotes what was last read, possibly a decrypted value.
    if (e.byte >= text.size()) {
      return kit::Error(
          fmt::format("malformed reply: not JSON (cut short after {} bytes)", text.size()));
    }
    return kit::Error(
        fmt::format("malformed reply: not JSON (at byte {} of {})", e.byte, text.size()));
  } catch (const nlohmann::json::out_of_range&) {
    // A number too large for a double ("1e400"); the library's text would quote it.
    return kit::Error("malformed reply: a number out of range");
  }
  if (!doc.is_object()) {
    return kit::Error(
        fmt::format("malformed reply: a JSON {} in place of an object", doc.type_name()));
  }
  config::ParametersPage page;
  // A missing or null list gives a page without parameters, not an error.
  if (const auto it = doc.find("Parameters"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return kit::Error("malformed reply: Parameters is not a list");
    for (const auto& item : *it) {
      if (item.is_null()) {
        // A null entry keeps its place as an empty optional, so positions and count match the
        // reply.
        page.parameters.emplace_back(std::nullopt);
        continue;
      }
      if (!item.is_object()) return kit::Error("malformed reply: a parameter is not an object");
      config::Parameter parameter;
      for (const auto& [field, target] :
           {std::pair{"Name", &parameter.name}, std::pair{"Value", &parameter.value}}) {
        const auto f = item.find(field);
        // A missing or null field stays unset, which callers can tell from an empty text.
        if (f == item.end() || f->is_null()) continue;
        if (!f->is_string()) {
          return kit::Error(fmt::format("malformed reply: a parameter's {} is not a text", field));
        }
        *target = f->get<std::string>();
      }
      page.parameters.emplace_back(std::move(parameter));
    }
  }
  if (const auto it = doc.find("NextToken"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return kit::Error("malformed reply: NextToken is not a text");
    // An empty token is kept as a present value, distinct from no token.
    page.next_token = it->get<std::string>();
  }
  return page;
}

kit::Result<std::unique_ptr<config::ParameterStore>> NewParameterStore(Options options) {
  if (!options.getenv) options.getenv = ProcessGetenv();
  kit::Clock& clock = options.clock != nullptr ? *options.clock : kit::RealClock();
  auto shared = LoadSharedConfig(options.getenv);
  if (!shared.ok()) return shared.error().Wrap("parameter store");
  auto region = ResolveRegion(options.getenv, *shared);
  if (!region.ok()) return region.error().Wrap("parameter store");
  auto endpoint = ResolveEndpoint(options.getenv, *region);
  if (!endpoint.ok()) return endpoint.error().Wrap("parameter store");
  // Built before the options are moved into the client, and on the same clock that the client
  // signs and pauses with.
  auto chain = NewDefaultCredentialChain(options.getenv, *shared, options.metadata, clock);
  std::unique_ptr<config::ParameterStore> client = std::make_unique<SsmClient>(
      std::move(options), std::move(*region), std::move(*endpoint), std::move(chain));
  return client;
}

config::ParameterStoreFactory NewParameterStoreFactory(Options options) {
  // Passes a copy each time, so the factory can be called repeatedly. Settings are read, and their
  // errors returned, on each call and not when the factory is made.
  return [options = std::move(options)]() { return NewParameterStore(options); };
}

void InstallParameterStore(config::Config& config, Options options) {
  config.SetParameterStoreFactory(NewParameterStoreFactory(std::move(options)));
}

}  // namespace tq::awsps
