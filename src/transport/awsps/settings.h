// Where the parameter-store client finds its settings, as AWS tools do: the environment, the
// shared credentials file and the shared config file.
//
//   profile            AWS_PROFILE, else AWS_DEFAULT_PROFILE, else "default"; an error where
//                      both are set and name different profiles
//   credentials file   AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials
//   config file        AWS_CONFIG_FILE, else ~/.aws/config
//   region             AWS_REGION, else AWS_DEFAULT_REGION, else "region" of the profile in the
//                      config file
//   endpoint           AWS_ENDPOINT_URL_SSM, else AWS_ENDPOINT_URL, else
//                      https://ssm.<region>.amazonaws.com (amazonaws.com.cn for cn- regions)
//
// A variable set to an empty text counts as unset. A missing shared file counts as empty. In the
// credentials file a section is named after its profile ("[name]"); in the config file it is
// "[profile name]" ("[default]" for the default profile).
//
// An endpoint must be an https URL; plain http is accepted only for a loopback host, so that
// decrypted values and credentials never cross a network in clear.
#ifndef TQ_TRANSPORT_AWSPS_SETTINGS_H_
#define TQ_TRANSPORT_AWSPS_SETTINGS_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "transport/xnet/url.h"

namespace tq::awsps {

// The value of an environment variable, or none when it is unset.
using Getenv = std::function<std::optional<std::string>(std::string_view name)>;
// Reads the process environment.
Getenv ProcessGetenv();
// The variable's value; none when unset or empty.
std::optional<std::string> EnvValue(const Getenv& getenv, std::string_view name);

// The keys of one section of a shared file (names in lower case).
using Section = std::map<std::string, std::string>;
// Profile name -> its section.
using SharedFile = std::map<std::string, Section>;

// Parses a shared credentials file (`config_file` false) or config file (true). A line's key
// ends at its first '=' or ':'. Comment lines begin with '#' or ';'; indented lines below a key
// without value (nested settings) and sections of other kinds in the config file are left out.
SharedFile ParseSharedFile(std::string_view text, bool config_file);

// The chosen profile in both shared files.
struct SharedConfig {
  std::string profile;
  std::string_view profile_from = {};  // the variable that names it; "" for "default"
  std::string credentials_path = {};   // "" when no home directory is known
  std::string config_path = {};
  std::optional<Section> credentials_section = {};  // the profile in the credentials file
  std::optional<Section> config_section = {};       // the profile in the config file
};

// Reads both shared files. Errors: a file that exists but cannot be read, the two profile
// variables naming different profiles.
kit::Result<SharedConfig> LoadSharedConfig(const Getenv& getenv);

// The region (see above); an error when none is set or it is not a region name.
kit::Result<std::string> ResolveRegion(const Getenv& getenv, const SharedConfig& shared);

// The service endpoint for `region`; errors for an override that is not a usable URL.
kit::Result<xnet::Url> ResolveEndpoint(const Getenv& getenv, std::string_view region);

// Whether `value`, the URL that AWS setting `name` gives, holds user information that a URL
// parser reads otherwise than the masker (xnet::CheckUserInfo with "http" and "https"): such a
// URL is never dialled, as the host read out of its password is not the host it shows. The error
// names the setting and shows the value masked: `AWS_ENDPOINT_URL "http://h:****@real": <reason>`.
kit::Status CheckAddressSetting(std::string_view name, std::string_view value);

// Whether `host` (without port) names the loopback interface.
bool IsLoopbackHost(std::string_view host);

}  // namespace tq::awsps

#endif  // TQ_TRANSPORT_AWSPS_SETTINGS_H_
