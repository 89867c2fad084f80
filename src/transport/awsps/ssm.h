// The parameter-store source of the option registry: a client of AWS Systems Manager's
// GetParametersByPath over the agent's HTTP transport.
//
// Each request is one POST of the JSON protocol to the service endpoint (settings.h) with
// "X-Amz-Target: AmazonSSM.GetParametersByPath" and "Content-Type: application/x-amz-json-1.1",
// a body {"Path", "Recursive", "WithDecryption", "NextToken" (later pages)} without a page size
// (the service's default), signed with Signature Version 4 for service "ssm" with credentials
// from the default chain (credentials.h). The reply's "Parameters" ("Name", "Value") and
// "NextToken" make one page.
//
// Throttling, 5xx replies and failed connections are tried again, up to `max_attempts` in all,
// after exponentially growing pauses with jitter; credentials refused as expired are fetched
// anew once. Every error names the path: `ssm GetParametersByPath "/a/": <reason>`, where the
// reason is the service's error code and message, "HTTP <status>", the transport's error, a
// credential error, or what made the reply unreadable. Empty replies fail with "unexpected EOF".
//
// Nothing here logs parameter values or credentials, and no error text carries them: texts
// from the service are cut to their first line and have any key, secret or token of the request
// replaced by "****" (and then cut short: the agent's own texts, such as why no credentials were
// found, are shown whole); an unreadable reply is described without quoting it.
//
// Region, endpoint and shared files are read when the client is made (their errors come from
// NewParameterStore); credentials on the first request.
//
// Thread-safety: a client may be used from any task.
#ifndef TQ_TRANSPORT_AWSPS_SSM_H_
#define TQ_TRANSPORT_AWSPS_SSM_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/config/config.h"
#include "foundation/config/parameter_store.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "transport/awsps/credentials.h"
#include "transport/awsps/settings.h"
#include "transport/xnet/http.h"

namespace tq::awsps {

struct Options {
  // The environment; null: the process environment.
  Getenv getenv;
  // Signing time and pauses between attempts; null: the real clock.
  kit::Clock* clock = nullptr;
  // Carries the service requests; null: the process default transport of the moment.
  std::shared_ptr<xnet::Transport> transport;
  // Limit of one service request, the reading of its reply included.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
  // Attempts per request (at least 1), and the first pause between two of them.
  int max_attempts = 3;
  std::chrono::nanoseconds retry_delay = std::chrono::milliseconds(200);
  // How the container and instance credential endpoints are reached.
  MetadataOptions metadata;
};

// Reads one page of a GetParametersByPath reply. The reply holds decrypted values: no error
// quotes it ("empty reply: unexpected EOF", "malformed reply: ...").
kit::Result<config::ParametersPage> ParseParametersPage(std::string_view text);

// Makes a client with settings from the environment and the shared files (region, endpoint,
// profile). Errors: no region, an unusable endpoint override, an unreadable shared file.
kit::Result<std::unique_ptr<config::ParameterStore>> NewParameterStore(Options options = {});

// A factory for Config::SetParameterStoreFactory that makes the client with `options`.
config::ParameterStoreFactory NewParameterStoreFactory(Options options = {});

// Installs NewParameterStoreFactory(options) on `config`.
void InstallParameterStore(config::Config& config, Options options = {});

}  // namespace tq::awsps

#endif  // TQ_TRANSPORT_AWSPS_SSM_H_
