// The parameter-store source of the registry, as a seam: the registry asks an implementation
// of `ParameterStore` for the parameters directly under each configured path prefix. The real
// client (request signing, credentials and region from the environment) lives above the
// foundation and is handed down as a `ParameterStoreFactory`; tests use a fake.
#ifndef TQ_FOUNDATION_CONFIG_PARAMETER_STORE_H_
#define TQ_FOUNDATION_CONFIG_PARAMETER_STORE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/error.h"

namespace tq::config {

// One "get parameters by path" request.
struct ParametersByPathRequest {
  std::string path;                       // ends with "/"
  bool with_decryption = true;            // encrypted values come back decrypted
  bool recursive = false;                 // only parameters directly under the path
  std::optional<std::string> next_token;  // absent on the first page
};

// One parameter of a reply; either part may be missing.
struct Parameter {
  std::optional<std::string> name;  // the full name, path included
  std::optional<std::string> value;
};

// One page of a reply.
struct ParametersPage {
  std::vector<std::optional<Parameter>> parameters = {};  // absent entries are skipped
  std::optional<std::string> next_token = std::nullopt;
};

class ParameterStore {
 public:
  virtual ~ParameterStore() = default;
  // Makes one request with the service's default page size. An empty optional stands for a
  // reply without content. Implementations never log parameter values.
  virtual kit::Result<std::optional<ParametersPage>> GetParametersByPath(
      const ParametersByPathRequest& request) = 0;
};

// Makes the client once the registry knows it needs one: an error of the client settings is
// returned as is; a null client stands for a client that could not be made.
using ParameterStoreFactory = std::function<kit::Result<std::unique_ptr<ParameterStore>>()>;

}  // namespace tq::config

#endif  // TQ_FOUNDATION_CONFIG_PARAMETER_STORE_H_
