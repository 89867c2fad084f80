#include "transport/awsps/settings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kit/gotext.h"
#include "kit/redact.h"
#include "transport/xnet/ip.h"

namespace tq::awsps {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "~/x" -> "<HOME>/x".
std::string ExpandHome(const std::string& path, const Getenv& getenv) {
  if (path.rfind("~/", 0) != 0) return path;
  const auto home = EnvValue(getenv, "HOME");
  if (!home) return path;
  return *home + path.substr(1);
}

// The contents of `path`; "" when it does not exist.
kit::Result<std::string> ReadOptionalFile(const std::string& path, std::string_view what) {
  if (path.empty()) return std::string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    return kit::Error(fmt::format("read {} {}: {}", what, path, std::strerror(errno)));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > (1u << 20)) {
        ::close(fd);
        return kit::Error(fmt::format("read {} {}: larger than 1 MiB", what, path));
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return kit::Error(fmt::format("read {} {}: {}", what, path, std::strerror(err)));
    }
  }
  ::close(fd);
  return text;
}

bool IsRegionName(std::string_view region) {
  if (region.empty() || region.size() > 64) return false;
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return region.front() != '-' && region.back() != '-';
}

}  // namespace

Getenv ProcessGetenv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::string> EnvValue(const Getenv& getenv, std::string_view name) {
  auto value = getenv(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

SharedFile ParseSharedFile(std::string_view text, bool config_file) {
  SharedFile file;
  Section* section = nullptr;
  bool in_nested = false;  // below a key without value: indented lines are nested settings
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    const std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const bool indented = raw.front() == ' ' || raw.front() == '\t';
    if (line.front() == '[') {
      in_nested = false;
      section = nullptr;
      const size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      std::string_view name = Trim(line.substr(1, close - 1));
      if (config_file) {
        if (name.rfind("profile", 0) == 0 && name.size() > 7 &&
            (name[7] == ' ' || name[7] == '\t')) {
          name = Trim(name.substr(7));
        } else if (name != "default") {
          continue;  // sso-session, services and other kinds of section
        }
      }
      if (name.empty()) continue;
      section = &file[std::string(name)];
      continue;
    }
    if (section == nullptr) continue;
    if (indented && in_nested) continue;
    // "key = value" or "key: value": the first of the two separates, as the AWS tools read it.
    const size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) continue;
    const std::string key = Lower(Trim(line.substr(0, sep)));
    const std::string_view value = Trim(line.substr(sep + 1));
    in_nested = value.empty();
    if (key.empty() || in_nested) continue;
    (*section)[key] = std::string(value);
  }
  return file;
}

kit::Result<SharedConfig> LoadSharedConfig(const Getenv& getenv) {
  SharedConfig shared;
  const auto profile = EnvValue(getenv, "AWS_PROFILE");
  const auto default_profile = EnvValue(getenv, "AWS_DEFAULT_PROFILE");
  if (profile && default_profile && *profile != *default_profile) {
    // The AWS tools differ on which of the two wins: either could read the store as another
    // identity than the one meant.
    return kit::Error(fmt::format(
        "AWS_PROFILE {} and AWS_DEFAULT_PROFILE {} name different profiles: unset one of them",
        kit::Quote(*profile), kit::Quote(*default_profile)));
  }
  if (profile) {
    shared.profile = *profile;
    shared.profile_from = "AWS_PROFILE";
  } else if (default_profile) {
    shared.profile = *default_profile;
    shared.profile_from = "AWS_DEFAULT_PROFILE";
  } else {
    shared.profile = "default";
  }
  const auto home = EnvValue(getenv, "HOME");
  if (auto path = EnvValue(getenv, "AWS_SHARED_CREDENTIALS_FILE")) {
    shared.credentials_path = ExpandHome(*path, getenv);
  } else if (home) {
    shared.credentials_path = *home + "/.aws/credentials";
  }
  if (auto path = EnvValue(getenv, "AWS_CONFIG_FILE")) {
    shared.config_path = ExpandHome(*path, getenv);
  } else if (home) {
    shared.config_path = *home + "/.aws/config";
  }

  auto credentials = ReadOptionalFile(shared.credentials_path, "shared credentials file");
  if (!credentials.ok()) return credentials.error();
  auto config = ReadOptionalFile(shared.config_path, "shared config file");
  if (!config.ok()) return config.error();

  SharedFile cred_file = ParseSharedFile(*credentials, /*config_file=*/false);
  SharedFile config_file = ParseSharedFile(*config, /*config_file=*/true);
  if (auto it = cred_file.find(shared.profile); it != cred_file.end()) {
    shared.credentials_section = std::move(it->second);
  }
  if (auto it = config_file.find(shared.profile); it != config_file.end()) {
    shared.config_section = std::move(it->second);
  }
  return shared;
}

kit::Result<std::string> ResolveRegion(const Getenv& getenv, const SharedConfig& shared) {
  std::optional<std::string> region = EnvValue(getenv, "AWS_REGION");
  std::string_view from = "AWS_REGION";
  if (!region) {
    region = EnvValue(getenv, "AWS_DEFAULT_REGION");
    from = "AWS_DEFAULT_REGION";
  }
  std::string config_source;
  if (!region && shared.config_section) {
    if (auto it = shared.config_section->find("region");
        it != shared.config_section->end() && !it->second.empty()) {
      region = it->second;
      config_source =
          fmt::format("profile {} of {}", kit::Quote(shared.profile), shared.config_path);
      from = config_source;
    }
  }
  if (!region) {
    return kit::Error(fmt::format(
        "no AWS region set (AWS_REGION, AWS_DEFAULT_REGION or region of profile {} in the "
        "shared config file)",
        kit::Quote(shared.profile)));
  }
  if (!IsRegionName(*region)) {
    return kit::Error(fmt::format("invalid AWS region {} from {}", kit::Quote(*region), from));
  }
  return *region;
}

kit::Status CheckAddressSetting(std::string_view name, std::string_view value) {
  static constexpr std::string_view kHttp[] = {"http", "https"};
  return xnet::CheckNamedAddress(name, value, kHttp);
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const auto ip = xnet::ParseIP(host);
  return ip && ip->IsLoopback();
}

kit::Result<xnet::Url> ResolveEndpoint(const Getenv& getenv, std::string_view region) {
  std::optional<std::string> text = EnvValue(getenv, "AWS_ENDPOINT_URL_SSM");
  std::string_view from = "AWS_ENDPOINT_URL_SSM";
  if (!text) {
    text = EnvValue(getenv, "AWS_ENDPOINT_URL");
    from = "AWS_ENDPOINT_URL";
  }
  if (!text) {
    const std::string_view domain =
        region.rfind("cn-", 0) == 0 ? "amazonaws.com.cn" : "amazonaws.com";
    text = fmt::format("https://ssm.{}.{}", region, domain);
    from = "the region";
  }
  if (kit::Status checked = CheckAddressSetting(from, *text); !checked.ok()) return checked.error();
  auto url = xnet::ParseUrl(*text);
  if (!url.ok()) return url.error().Wrap(fmt::format("SSM endpoint from {}", from));
  const std::string shown = kit::MaskValue(*text);
  if (url->scheme != "https" && url->scheme != "http") {
    return kit::Error(fmt::format("SSM endpoint {} from {}: want an https URL", shown, from));
  }
  if (url->host.empty() || url->has_user || !url->raw_query.empty() || !url->fragment.empty()) {
    return kit::Error(fmt::format(
        "SSM endpoint {} from {}: want scheme, host and optional port and path only", shown, from));
  }
  if (url->scheme == "http" && !IsLoopbackHost(url->Hostname())) {
    return kit::Error(fmt::format(
        "SSM endpoint {} from {}: plain http is allowed only to a loopback address", shown, from));
  }
  return url;
}

}  // namespace tq::awsps
