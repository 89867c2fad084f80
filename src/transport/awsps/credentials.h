// The default AWS credential chain: the first of these sources that has credentials wins.
//
//   1. environment      AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY) and AWS_SECRET_ACCESS_KEY (or
//                       AWS_SECRET_KEY), with AWS_SESSION_TOKEN for temporary keys
//   2. web identity     not taken: AWS_WEB_IDENTITY_TOKEN_FILE (with or without AWS_ROLE_ARN)
//                       ends the chain with an error naming it, so that no other identity signs
//                       in its place
//   3. shared files     aws_access_key_id, aws_secret_access_key and aws_session_token of the
//                       profile (settings.h), the credentials file's keys over the config file's;
//                       a profile that names a role (role_arn), SSO (sso_session, sso_start_url,
//                       sso_account_id, sso_role_name) or web identity (web_identity_token_file)
//                       ends the chain with an error naming it, keys or not, and one that names
//                       credential_process or login_session does too, unless the credentials
//                       file holds its keys
//   4. container        AWS_CONTAINER_CREDENTIALS_RELATIVE_URI (below http://169.254.170.2) or
//                       AWS_CONTAINER_CREDENTIALS_FULL_URI (https, or http to a loopback address
//                       or the container credential addresses 169.254.170.2, 169.254.170.23,
//                       fd00:ec2::23), with the Authorization header from
//                       AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or AWS_CONTAINER_AUTHORIZATION_TOKEN
//   5. instance         the instance metadata service, session-oriented (IMDSv2) only: a token
//      metadata         by PUT /latest/api/token, then the role under
//                       /latest/meta-data/iam/security-credentials/; at http://169.254.169.254,
//                       or AWS_EC2_METADATA_SERVICE_ENDPOINT, or http://[fd00:ec2::254] with
//                       AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE=IPv6; skipped when
//                       AWS_EC2_METADATA_DISABLED is "true"
//
// This is the order of the AWS tools, which take web identity, a role and SSO before a profile's
// static keys: the chain never signs as an identity they would not pick.
//
// A source that is not configured, or an instance metadata service that cannot be reached or
// has no role, passes to the next. A source that is configured but broken ends the chain with
// its error: half a key pair in the environment, web identity in the environment, a profile
// named by AWS_PROFILE or AWS_DEFAULT_PROFILE that neither file has, a profile that wants a
// method this client lacks, a container or metadata address whose user information a URL parser
// would read otherwise (xnet::CheckUserInfo), a failing container endpoint, a metadata reply
// that cannot be read. When no source has credentials the error names what each one lacked.
//
// The metadata endpoints are asked directly (never through a proxy) with short time limits and
// without following redirects. Credentials are kept until five minutes before they expire.
// No error text or log line carries a key, a secret, a session token or a metadata token.
//
// Thread-safety: a CredentialChain may be used from any task.
#ifndef TQ_TRANSPORT_AWSPS_CREDENTIALS_H_
#define TQ_TRANSPORT_AWSPS_CREDENTIALS_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/clock.h"
#include "kit/error.h"
#include "transport/awsps/settings.h"
#include "transport/awsps/sigv4.h"
#include "transport/xnet/http.h"

namespace tq::awsps {

// How the endpoint sources reach their endpoints.
struct MetadataOptions {
  // Null: a transport of its own that connects directly, with `timeout` for the connection and
  // the reply's headers.
  std::shared_ptr<xnet::Transport> transport;
  // Limit of each metadata request.
  std::chrono::nanoseconds timeout = std::chrono::seconds(2);
  // The base of AWS_CONTAINER_CREDENTIALS_RELATIVE_URI.
  std::string container_base = "http://169.254.170.2";
};

// What one source found.
struct Retrieved {
  std::optional<Credentials> credentials;  // none: the source has none to offer
  std::string reason;                      // why none, for the chain's error text
};

class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  virtual std::string Name() const = 0;
  virtual kit::Result<Retrieved> Retrieve() = 0;
};

std::unique_ptr<CredentialProvider> NewEnvironmentProvider(Getenv getenv);
std::unique_ptr<CredentialProvider> NewSharedFilesProvider(SharedConfig shared);
std::unique_ptr<CredentialProvider> NewContainerProvider(Getenv getenv, MetadataOptions options);
std::unique_ptr<CredentialProvider> NewInstanceMetadataProvider(Getenv getenv,
                                                                MetadataOptions options);

// Asks the sources in order and keeps what it found until it is about to expire.
class CredentialChain {
 public:
  CredentialChain(std::vector<std::unique_ptr<CredentialProvider>> providers, kit::Clock& clock);

  // The cached credentials, or those of the first source that has some.
  kit::Result<Credentials> Get();
  // Forgets the cached credentials (the service refused them as expired).
  void Invalidate();

 private:
  std::vector<std::unique_ptr<CredentialProvider>> providers_;
  kit::Clock& clock_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
};

// The default chain (see above).
std::unique_ptr<CredentialChain> NewDefaultCredentialChain(const Getenv& getenv,
                                                           const SharedConfig& shared,
                                                           const MetadataOptions& options,
                                                           kit::Clock& clock);

// Reads "2021-01-01T06:00:00Z" (fractions of a second and "+hh:mm" offsets allowed).
std::optional<kit::WallTime> ParseTimestamp(std::string_view text);

}  // namespace tq::awsps

#endif  // TQ_TRANSPORT_AWSPS_CREDENTIALS_H_
