#include "transport/awsps/credentials.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "kit/gotext.h"
#include "kit/redact.h"
#include "transport/xnet/ip.h"

namespace tq::awsps {
namespace {

using std::chrono::seconds;

// Credentials are renewed this long before they expire.
constexpr auto kExpiryWindow = std::chrono::minutes(5);
// Metadata replies are small; anything longer is refused.
constexpr size_t kMaxMetadataReply = 64 * 1024;
constexpr std::string_view kImdsTokenTtl = "21600";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string TrimText(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::shared_ptr<xnet::Transport> MetadataTransport(const MetadataOptions& options) {
  if (options.transport) return options.transport;
  xnet::TransportSettings settings;
  settings.connect_timeout = options.timeout;
  settings.tls_handshake_timeout = options.timeout;
  settings.response_header_timeout = options.timeout;
  settings.max_idle_conns_per_host = 1;
  auto made = xnet::Transport::Make(std::move(settings));
  return made.ok() ? *made : nullptr;
}

struct MetadataReply {
  int status = 0;
  std::string body;
};

// One metadata request; transport errors come back as errors, any status as a reply.
kit::Result<MetadataReply> Fetch(const xnet::Client& client, xnet::Request request) {
  auto response = client.Do(std::move(request));
  if (!response.ok()) return response.error();
  MetadataReply reply;
  reply.status = (*response)->status_code;
  auto body = (*response)->ReadAll(kMaxMetadataReply);
  if (!body.ok()) return body.error();
  reply.body = std::move(*body);
  return reply;
}

// Reads the credentials document of the container and instance endpoints. The texts of the
// errors never quote the document: it holds the secrets.
kit::Result<Credentials> ParseCredentialsDocument(std::string_view body, std::string_view source,
                                                  bool want_code) {
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return kit::Error(fmt::format("{}: the credentials reply is not a JSON object", source));
  }
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (want_code) {
    const auto code = text("Code");
    if (code && *code != "Success") {
      return kit::Error(fmt::format("{}: credentials not available (Code {})", source,
                                    kit::Quote(code->substr(0, 64))));
    }
  }
  Credentials creds;
  creds.source = std::string(source);
  const auto key_id = text("AccessKeyId");
  const auto secret = text("SecretAccessKey");
  if (!key_id || key_id->empty() || !secret || secret->empty()) {
    return kit::Error(
        fmt::format("{}: the credentials reply lacks AccessKeyId or SecretAccessKey", source));
  }
  creds.access_key_id = *key_id;
  creds.secret_access_key = *secret;
  creds.session_token = text("Token").value_or("");
  if (const auto expiration = text("Expiration")) {
    creds.expiration = ParseTimestamp(*expiration);
    if (!creds.expiration) {
      return kit::Error(fmt::format("{}: unreadable Expiration in the credentials reply", source));
    }
  }
  return creds;
}

// ---------------------------------------------------------------------------------------------

class EnvironmentProvider : public CredentialProvider {
 public:
  explicit EnvironmentProvider(Getenv getenv) : getenv_(std::move(getenv)) {}
  std::string Name() const override { return "environment"; }

  kit::Result<Retrieved> Retrieve() override {
    auto id = EnvValue(getenv_, "AWS_ACCESS_KEY_ID");
    std::string_view id_name = "AWS_ACCESS_KEY_ID";
    if (!id) {
      id = EnvValue(getenv_, "AWS_ACCESS_KEY");
      if (id) id_name = "AWS_ACCESS_KEY";
    }
    auto secret = EnvValue(getenv_, "AWS_SECRET_ACCESS_KEY");
    std::string_view secret_name = "AWS_SECRET_ACCESS_KEY";
    if (!secret) {
      secret = EnvValue(getenv_, "AWS_SECRET_KEY");
      if (secret) secret_name = "AWS_SECRET_KEY";
    }
    if (!id && !secret) return Retrieved{std::nullopt, "AWS_ACCESS_KEY_ID not set"};
    if (!secret) {
      return kit::Error(
          fmt::format("AWS credentials from the environment: {} is set but AWS_SECRET_ACCESS_KEY "
                      "is not",
                      id_name));
    }
    if (!id) {
      return kit::Error(fmt::format(
          "AWS credentials from the environment: {} is set but AWS_ACCESS_KEY_ID is not",
          secret_name));
    }
    Credentials creds;
    creds.access_key_id = *id;
    creds.secret_access_key = *secret;
    creds.session_token = EnvValue(getenv_, "AWS_SESSION_TOKEN").value_or("");
    creds.source = "environment";
    return Retrieved{std::move(creds), ""};
  }

 private:
  Getenv getenv_;
};

class SharedFilesProvider : public CredentialProvider {
 public:
  explicit SharedFilesProvider(SharedConfig shared) : shared_(std::move(shared)) {}
  std::string Name() const override { return "shared files"; }

  kit::Result<Retrieved> Retrieve() override {
    const std::string profile = kit::Quote(shared_.profile);
    const std::string files =
        fmt::format("{} or {}", Shown(shared_.credentials_path), Shown(shared_.config_path));
    if (!shared_.credentials_section && !shared_.config_section) {
      if (!shared_.profile_from.empty()) {
        return kit::Error(fmt::format("AWS profile {} (from {}) not found in {}", profile,
                                      shared_.profile_from, files));
      }
      return Retrieved{std::nullopt, fmt::format("no profile {} in {}", profile, files)};
    }
    // The credentials file's keys over the config file's.
    Section merged;
    if (shared_.config_section) merged = *shared_.config_section;
    if (shared_.credentials_section) {
      for (const auto& [key, value] : *shared_.credentials_section) merged[key] = value;
    }
    const auto value_in = [](const Section& section, const char* key) -> std::string_view {
      const auto it = section.find(key);
      return it == section.end() ? std::string_view() : std::string_view(it->second);
    };
    const auto get = [&](const char* key) { return value_in(merged, key); };
    const std::string_view id = get("aws_access_key_id");
    const std::string_view secret = get("aws_secret_access_key");
    const bool has_keys = !id.empty() || !secret.empty();
    // The AWS tools take a role, SSO or web identity before a profile's static keys, and the
    // other methods before keys that the config file alone holds: signing with the keys then
    // would read the store as another identity than the one the profile sets up.
    for (const char* method : {"role_arn", "sso_session", "sso_start_url", "sso_account_id",
                               "sso_role_name", "web_identity_token_file"}) {
      if (!get(method).empty()) return Unsupported(profile, method, has_keys ? kKeys : kNoKeys);
    }
    const bool credentials_file_keys =
        shared_.credentials_section &&
        (!value_in(*shared_.credentials_section, "aws_access_key_id").empty() ||
         !value_in(*shared_.credentials_section, "aws_secret_access_key").empty());
    if (!credentials_file_keys) {
      for (const char* method : {"credential_process", "login_session"}) {
        if (!get(method).empty()) {
          return Unsupported(profile, method, has_keys ? kConfigFileKeys : kNoKeys);
        }
      }
    }
    if (!has_keys) {
      return Retrieved{std::nullopt, fmt::format("profile {} has no keys in {}", profile, files)};
    }
    if (id.empty() || secret.empty()) {
      return kit::Error(fmt::format("AWS profile {} in {}: {} is missing", profile, files,
                                    id.empty() ? "aws_access_key_id" : "aws_secret_access_key"));
    }
    Credentials creds;
    creds.access_key_id = id;
    creds.secret_access_key = secret;
    creds.session_token = get("aws_session_token");
    creds.source = fmt::format("profile {}", profile);
    return Retrieved{std::move(creds), ""};
  }

 private:
  static std::string Shown(const std::string& path) { return path.empty() ? "(none)" : path; }
  // Which keys a refused method stands beside.
  enum Beside { kNoKeys, kKeys, kConfigFileKeys };
  // The error of a profile that uses `method`.
  static kit::Error Unsupported(const std::string& profile, std::string_view method,
                                Beside beside) {
    std::string_view taken_before;  // what the AWS tools take the method before
    std::string advice;
    switch (beside) {
      case kNoKeys:
        advice =
            "give the profile aws_access_key_id and aws_secret_access_key, or use the "
            "environment, container or instance credentials";
        break;
      case kKeys:
        taken_before = " and which the AWS tools take before the profile's aws_access_key_id";
        advice = fmt::format(
            "give AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY in the environment or a profile "
            "with aws_access_key_id and aws_secret_access_key and no {}, or use the container or "
            "instance credentials",
            method);
        break;
      case kConfigFileKeys:
        taken_before = " and which the AWS tools take before keys in the shared config file";
        advice =
            "give AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY in the environment or the "
            "profile's aws_access_key_id and aws_secret_access_key in the shared credentials "
            "file, or use the container or instance credentials";
        break;
    }
    return kit::Error(fmt::format("AWS profile {} uses {}, which this agent does not support{}: {}",
                                  profile, method, taken_before, advice));
  }
  SharedConfig shared_;
};

// Web identity (a pod's role on Kubernetes): the token exchange is not made here, and going on
// to a profile's keys, the container or the instance would sign with another identity than the
// one the AWS tools take (they take web identity before all but the environment's keys), so a
// token file in the environment ends the chain.
class WebIdentityProvider : public CredentialProvider {
 public:
  explicit WebIdentityProvider(Getenv getenv) : getenv_(std::move(getenv)) {}
  std::string Name() const override { return "web identity"; }

  kit::Result<Retrieved> Retrieve() override {
    if (!EnvValue(getenv_, "AWS_WEB_IDENTITY_TOKEN_FILE")) {
      return Retrieved{std::nullopt, "AWS_WEB_IDENTITY_TOKEN_FILE not set"};
    }
    const std::string_view set = EnvValue(getenv_, "AWS_ROLE_ARN")
                                     ? "AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN ask"
                                     : "AWS_WEB_IDENTITY_TOKEN_FILE asks";
    return kit::Error(fmt::format(
        "AWS credentials: {} for web identity, which this agent does not support and which the "
        "AWS tools take before a profile's keys: give AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY "
        "in the environment, or unset AWS_WEB_IDENTITY_TOKEN_FILE to use a profile with "
        "aws_access_key_id and aws_secret_access_key or the container or instance credentials",
        set));
  }

 private:
  Getenv getenv_;
};

class ContainerProvider : public CredentialProvider {
 public:
  ContainerProvider(Getenv getenv, MetadataOptions options)
      : getenv_(std::move(getenv)), options_(std::move(options)) {}
  std::string Name() const override { return "container"; }

  kit::Result<Retrieved> Retrieve() override {
    std::string url_text;
    std::string_view from;  // the variable that gives the address
    if (auto relative = EnvValue(getenv_, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
      if (relative->front() != '/') {
        return kit::Error(
            "container credentials: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI must begin with /");
      }
      url_text = options_.container_base + *relative;
      from = "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI";
    } else if (auto full = EnvValue(getenv_, "AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
      url_text = *full;
      from = "AWS_CONTAINER_CREDENTIALS_FULL_URI";
    } else {
      return Retrieved{std::nullopt,
                       "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and "
                       "AWS_CONTAINER_CREDENTIALS_FULL_URI not set"};
    }
    if (kit::Status checked = CheckAddressSetting(from, url_text); !checked.ok()) {
      return checked.error().Wrap("container credentials");
    }
    if (from == "AWS_CONTAINER_CREDENTIALS_FULL_URI") {
      auto url = xnet::ParseUrl(url_text);
      if (!url.ok()) return url.error().Wrap("container credentials");
      if (!AllowedFullUri(*url)) {
        return kit::Error(fmt::format(
            "container credentials: AWS_CONTAINER_CREDENTIALS_FULL_URI {} must be https, or http "
            "to a loopback or container credential address",
            kit::Quote(kit::MaskValue(url_text))));
      }
    }

    xnet::Request request;
    request.method = "GET";
    request.url = url_text;
    request.header.Set("Accept", "application/json");
    auto token = AuthorizationToken();
    if (!token.ok()) return token.error();
    if (!token->empty()) request.header.Set("Authorization", *token);

    auto transport = MetadataTransport(options_);
    if (!transport) return kit::Error("container credentials: no HTTP transport");
    const xnet::Client client(options_.timeout, transport);
    auto reply = Fetch(client, std::move(request));
    if (!reply.ok()) return reply.error().Wrap("container credentials");
    if (reply->status != 200) {
      return kit::Error(fmt::format("container credentials: {} answered HTTP {}",
                                    kit::Quote(kit::MaskValue(url_text)), reply->status));
    }
    auto creds = ParseCredentialsDocument(reply->body, "container credentials", false);
    if (!creds.ok()) return creds.error();
    return Retrieved{std::move(*creds), ""};
  }

 private:
  static bool AllowedFullUri(const xnet::Url& url) {
    if (url.scheme == "https") return !url.host.empty();
    if (url.scheme != "http") return false;
    const std::string host = url.Hostname();
    if (IsLoopbackHost(host)) return true;
    const auto ip = xnet::ParseIP(host);
    if (!ip) return false;
    for (const char* allowed : {"169.254.170.2", "169.254.170.23", "fd00:ec2::23"}) {
      if (*ip == *xnet::ParseIP(allowed)) return true;
    }
    return false;
  }

  kit::Result<std::string> AuthorizationToken() const {
    std::string token;
    if (auto file = EnvValue(getenv_, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
      auto text = ReadTokenFile(*file);
      if (!text.ok()) return text.error();
      token = TrimText(*text);
    } else if (auto value = EnvValue(getenv_, "AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
      token = *value;
    }
    if (HasControl(token)) {
      return kit::Error("container credentials: the authorization token holds a line break");
    }
    return token;
  }

  static kit::Result<std::string> ReadTokenFile(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
      return kit::Error(fmt::format("container credentials: read authorization token file {}: {}",
                                    path, std::strerror(errno)));
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < kMaxMetadataReply) {
      text.append(buf, n);
    }
    std::fclose(f);
    return text;
  }

  Getenv getenv_;
  MetadataOptions options_;
};

class InstanceMetadataProvider : public CredentialProvider {
 public:
  InstanceMetadataProvider(Getenv getenv, MetadataOptions options)
      : getenv_(std::move(getenv)), options_(std::move(options)) {}
  std::string Name() const override { return "instance metadata"; }

  kit::Result<Retrieved> Retrieve() override {
    if (Lower(EnvValue(getenv_, "AWS_EC2_METADATA_DISABLED").value_or("")) == "true") {
      return Retrieved{std::nullopt, "disabled by AWS_EC2_METADATA_DISABLED"};
    }
    std::string endpoint = "http://169.254.169.254";
    if (auto given = EnvValue(getenv_, "AWS_EC2_METADATA_SERVICE_ENDPOINT")) {
      if (kit::Status checked = CheckAddressSetting("AWS_EC2_METADATA_SERVICE_ENDPOINT", *given);
          !checked.ok()) {
        return checked.error().Wrap("instance metadata");
      }
      endpoint = *given;
    } else if (Lower(EnvValue(getenv_, "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE").value_or("")) ==
               "ipv6") {
      endpoint = "http://[fd00:ec2::254]";
    }
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    if (auto url = xnet::ParseUrl(endpoint);
        !url.ok() || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
      return kit::Error(fmt::format("instance metadata: endpoint {} is not an http(s) URL",
                                    kit::Quote(kit::MaskValue(endpoint))));
    }

    auto transport = MetadataTransport(options_);
    if (!transport) return kit::Error("instance metadata: no HTTP transport");
    const xnet::Client client(options_.timeout, transport);

    // The session token. An endpoint that cannot be reached means no instance here.
    xnet::Request token_request;
    token_request.method = "PUT";
    token_request.url = endpoint + "/latest/api/token";
    token_request.header.Set("X-Aws-Ec2-Metadata-Token-Ttl-Seconds", kImdsTokenTtl);
    token_request.body = std::string();
    auto token_reply = Fetch(client, std::move(token_request));
    if (!token_reply.ok()) {
      return Retrieved{std::nullopt, "unreachable: " + token_reply.error().text()};
    }
    if (token_reply->status != 200) {
      return Retrieved{std::nullopt, fmt::format("the session token request answered HTTP {}",
                                                 token_reply->status)};
    }
    const std::string token = TrimText(token_reply->body);
    if (token.empty() || HasControl(token)) {
      return kit::Error("instance metadata: unusable session token");
    }

    const std::string base = endpoint + "/latest/meta-data/iam/security-credentials/";
    auto roles = Get(client, base, token);
    if (!roles.ok()) return roles.error();
    if (roles->status == 404) {
      return Retrieved{std::nullopt, "no IAM role attached to the instance"};
    }
    if (roles->status != 200) {
      return kit::Error(
          fmt::format("instance metadata: the role list answered HTTP {}", roles->status));
    }
    std::string role = TrimText(roles->body.substr(0, roles->body.find('\n')));
    if (role.empty()) return Retrieved{std::nullopt, "no IAM role attached to the instance"};
    if (role.find('/') != std::string::npos || HasControl(role) || role.size() > 128) {
      return kit::Error("instance metadata: unusable role name in the role list");
    }
    auto reply = Get(client, base + role, token);
    if (!reply.ok()) return reply.error();
    if (reply->status != 200) {
      return kit::Error(
          fmt::format("instance metadata: the credentials of role {} answered HTTP {}",
                      kit::Quote(role), reply->status));
    }
    auto creds = ParseCredentialsDocument(reply->body, "instance metadata", true);
    if (!creds.ok()) return creds.error();
    return Retrieved{std::move(*creds), ""};
  }

 private:
  static kit::Result<MetadataReply> Get(const xnet::Client& client, const std::string& url,
                                        const std::string& token) {
    xnet::Request request;
    request.method = "GET";
    request.url = url;
    request.header.Set("X-Aws-Ec2-Metadata-Token", token);
    auto reply = Fetch(client, std::move(request));
    if (!reply.ok()) return reply.error().Wrap("instance metadata");
    return reply;
  }

  Getenv getenv_;
  MetadataOptions options_;
};

}  // namespace

std::unique_ptr<CredentialProvider> NewEnvironmentProvider(Getenv getenv) {
  return std::make_unique<EnvironmentProvider>(std::move(getenv));
}
std::unique_ptr<CredentialProvider> NewSharedFilesProvider(SharedConfig shared) {
  return std::make_unique<SharedFilesProvider>(std::move(shared));
}
std::unique_ptr<CredentialProvider> NewContainerProvider(Getenv getenv, MetadataOptions options) {
  return std::make_unique<ContainerProvider>(std::move(getenv), std::move(options));
}
std::unique_ptr<CredentialProvider> NewInstanceMetadataProvider(Getenv getenv,
                                                                MetadataOptions options) {
  return std::make_unique<InstanceMetadataProvider>(std::move(getenv), std::move(options));
}

CredentialChain::CredentialChain(std::vector<std::unique_ptr<CredentialProvider>> providers,
                                 kit::Clock& clock)
    : providers_(std::move(providers)), clock_(clock) {}

kit::Result<Credentials> CredentialChain::Get() {
  std::lock_guard<std::mutex> lock(mu_);
  if (cached_ && (!cached_->expiration || clock_.Now() + kExpiryWindow < *cached_->expiration)) {
    return *cached_;
  }
  cached_.reset();
  std::string tried;
  for (const auto& provider : providers_) {
    auto found = provider->Retrieve();
    if (!found.ok()) return found.error();
    if (found->credentials) {
      cached_ = std::move(found->credentials);
      return *cached_;
    }
    if (!tried.empty()) tried += "; ";
    tried += provider->Name() + ": " + found->reason;
  }
  return kit::Error(fmt::format("no AWS credentials found ({})", tried));
}

void CredentialChain::Invalidate() {
  std::lock_guard<std::mutex> lock(mu_);
  cached_.reset();
}

std::unique_ptr<CredentialChain> NewDefaultCredentialChain(const Getenv& getenv,
                                                           const SharedConfig& shared,
                                                           const MetadataOptions& options,
                                                           kit::Clock& clock) {
  std::vector<std::unique_ptr<CredentialProvider>> providers;
  providers.push_back(NewEnvironmentProvider(getenv));
  providers.push_back(std::make_unique<WebIdentityProvider>(getenv));
  providers.push_back(NewSharedFilesProvider(shared));
  providers.push_back(NewContainerProvider(getenv, options));
  providers.push_back(NewInstanceMetadataProvider(getenv, options));
  return std::make_unique<CredentialChain>(std::move(providers), clock);
}

std::optional<kit::WallTime> ParseTimestamp(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(5, 2, month) ||
      text[7] != '-' || !digits(8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(11, 2, hour) || text[13] != ':' || !digits(14, 2, minute) || text[16] != ':' ||
      !digits(17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(pos + 4, 2, om)) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (text[pos] == '+' ? 1 : -1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const int64_t secs = static_cast<int64_t>(::timegm(&tm)) - int64_t{offset_minutes} * 60;
  // Nanosecond time points end in 2262: later expiries count as never.
  constexpr int64_t kLimit = std::chrono::duration_cast<seconds>(kit::Duration::max()).count();
  if (secs >= kLimit) return kit::WallTime::max();
  if (secs <= -kLimit) return kit::WallTime::min();
  return kit::WallTime(seconds(secs));
}

}  // namespace tq::awsps
