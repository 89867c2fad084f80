// Stand-ins for AWS on loopback, for tests of the parameter-store client: the Systems Manager
// parameter store (GetParametersByPath of the JSON protocol) and the credential endpoints of
// containers and instances (IMDSv2).
//
//   auto ssm = SsmStandin::Start({.region = "eu-west-1"}).value();
//   ssm->AddCredentials("AKIDSTANDIN", "secret");
//   ssm->Put("/agent/host-id", "5");
//   ssm->Put("/agent/api-token", "t0k", /*secure=*/true);
//   // point the client at ssm->endpoint() with AWS_ENDPOINT_URL_SSM
//
// SsmStandin checks every request as the service does: "POST /" with "X-Amz-Target:
// AmazonSSM.<operation>" and "Content-Type: application/x-amz-json-1.1", then the Signature
// Version 4 "Authorization" header: algorithm, credential scope (date of X-Amz-Date, the
// stand-in's region, service "ssm"), a known access key (and its session token in
// X-Amz-Security-Token, which must be signed), "host" and "x-amz-date" among the signed headers,
// X-Amz-Date within 15 minutes of the stand-in's clock, and the signature itself, recomputed
// from the request as received. The verifier is written from AWS's description of the
// signature, independently of the agent's signer. Refusals are 400 replies with the service's
// error codes (MissingAuthenticationTokenException, IncompleteSignatureException,
// InvalidSignatureException, UnrecognizedClientException).
//
// GetParametersByPath answers from the stored parameters in name order: with "Recursive" false
// only those directly under "Path", else all below it; "WithDecryption" false gives SecureString
// values as a cipher text; pages of "MaxResults" (1 to 10, default `page_size`) with an opaque
// "NextToken" while more remain. Faults can be queued for the next requests.
//
// MetadataStandin serves the instance metadata service (PUT /latest/api/token, then
// /latest/meta-data/iam/security-credentials/ and the role's document, each needing the token)
// and a container credential endpoint (optionally requiring an Authorization value).
//
// Both record every request. Thread-safe; the destructor stops the server.
//
// MotoServer runs the machine's moto_server (the Python moto library's stand-alone server), when
// one is on PATH, as a second, independent implementation of the service. It does not check
// signatures.
#ifndef TQ_TESTS_SUPPORT_SSM_STANDIN_H_
#define TQ_TESTS_SUPPORT_SSM_STANDIN_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/clock.h"
#include "kit/error.h"

namespace tq::support {

class LoopbackServer;

// One HTTP request as a stand-in received it.
struct AwsRequest {
  std::string method;
  std::string target;                                        // as sent
  std::string path;                                          // the target before "?"
  std::string query;                                         // after "?"
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // The first value of a header (name compared without case), or "".
  std::string Header(std::string_view name) const;
};

// Reads a request head ("METHOD target HTTP/1.1", header lines; line ends "\r\n" or "\n") and
// everything after the blank line as the body. None when the head is malformed.
std::optional<AwsRequest> ParseAwsRequest(std::string_view text);

// The parts of "Authorization: AWS4-HMAC-SHA256 Credential=<key>/<date>/<region>/<service>/
// aws4_request, SignedHeaders=<a;b>, Signature=<hex>".
struct SigV4Authorization {
  std::string access_key_id;
  std::string date;
  std::string region;
  std::string service;
  std::string terminator;
  std::vector<std::string> signed_headers;
  std::string signature;
};
std::optional<SigV4Authorization> ParseSigV4Authorization(std::string_view header);

// The signature that `secret` gives `request` under `auth`'s scope and signed headers, with the
// time of its X-Amz-Date header.
std::string ExpectedSigV4Signature(const AwsRequest& request, const SigV4Authorization& auth,
                                   std::string_view secret);

class SsmStandin {
 public:
  struct Options {
    std::string region = "us-east-1";
    size_t page_size = 10;  // the service's default and largest page
    // X-Amz-Date must be within 15 minutes of this clock; null: the real clock.
    kit::Clock* clock = nullptr;
  };

  enum class Fault {
    kThrottle,       // 400 ThrottlingException "Rate exceeded"
    kServerError,    // 500 InternalServerError
    kBadSignature,   // the signature is taken as wrong: 400 InvalidSignatureException
    kAccessDenied,   // 400 AccessDeniedException
    kExpiredToken,   // 400 ExpiredTokenException
    kEmptyBody,      // 200 without a body
    kMalformedBody,  // 200 with a truncated JSON body that holds a parameter value
  };

  // One request as the stand-in saw it and answered it.
  struct Call {
    std::string operation;       // from X-Amz-Target, without "AmazonSSM."
    nlohmann::json input;        // the request body; null when not JSON
    std::string access_key_id;   // from the Authorization header
    bool signature_ok = false;   // the signature checked out
    bool session_token = false;  // an X-Amz-Security-Token header came along
    std::vector<std::string> signed_headers;
    int status = 0;
    std::string error_code;  // "" for 200
  };

  static kit::Result<std::unique_ptr<SsmStandin>> Start() { return Start(Options()); }
  static kit::Result<std::unique_ptr<SsmStandin>> Start(Options options);
  ~SsmStandin();

  // "http://127.0.0.1:<port>".
  std::string endpoint() const;

  // Accepts requests signed with this key; with a session token, only requests carrying it.
  void AddCredentials(std::string access_key_id, std::string secret,
                      std::string session_token = "");
  // Stores a parameter ("String", or "SecureString" with `secure`).
  void Put(std::string name, std::string value, bool secure = false);
  // The next `count` requests get the fault (after the signature check for kThrottle and the
  // following; kBadSignature replaces it).
  void InjectFault(Fault fault, int count = 1);
  // The next `count` requests get this reply (after the signature check).
  void InjectReply(int status, std::string body, int count = 1);

  std::vector<Call> calls() const;

 private:
  struct Stored {
    std::string value;
    bool secure = false;
  };
  struct Injected {
    std::optional<Fault> fault;
    int status = 0;
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::string body;
  };
  struct Key {
    std::string secret;
    std::string session_token;
  };

  SsmStandin() = default;
  Reply Handle(const AwsRequest& request);
  Reply Refuse(Call& call, int status, std::string code, std::string message);
  Reply GetParametersByPath(Call& call);

  Options options_;
  mutable std::mutex mu_;
  std::map<std::string, Key> keys_;
  std::map<std::string, Stored> parameters_;
  std::vector<Injected> injected_;
  std::vector<Call> calls_;
  std::unique_ptr<LoopbackServer> server_;
};

class MetadataStandin {
 public:
  struct Options {
    std::string role = "agent-role";  // empty: no role attached (the role list answers 404)
    std::string access_key_id = "ASIAMETADATA";
    std::string secret_access_key = "metadata-secret";
    std::string session_token = "metadata-session-token";
    std::string expiration = "2999-01-01T00:00:00Z";
    std::string container_path = "/v2/credentials/standin";
    // The Authorization value the container endpoint wants; empty: none.
    std::string container_authorization = {};
  };

  // One request as received.
  struct Call {
    std::string method;
    std::string path;
    bool had_token = false;  // carried an issued IMDS session token
    int status = 0;
  };

  static kit::Result<std::unique_ptr<MetadataStandin>> Start() { return Start(Options()); }
  static kit::Result<std::unique_ptr<MetadataStandin>> Start(Options options);
  ~MetadataStandin();

  // "http://127.0.0.1:<port>": the IMDS endpoint and the base of the container path.
  std::string endpoint() const;
  // endpoint() + container_path.
  std::string container_url() const;
  // Replaces the served credentials (a rotation).
  void SetCredentials(std::string access_key_id, std::string secret, std::string session_token,
                      std::string expiration);

  std::vector<Call> calls() const;

 private:
  struct Reply {
    int status = 200;
    std::string body;
  };
  MetadataStandin() = default;
  Reply Handle(const AwsRequest& request);

  Options options_;
  mutable std::mutex mu_;
  std::vector<std::string> tokens_;
  std::vector<Call> calls_;
  std::unique_ptr<LoopbackServer> server_;
};

class MotoServer {
 public:
  // The path of moto_server on PATH, or "".
  static std::string Find();
  // Starts it on a free loopback port in a process group of its own and waits until it
  // accepts connections. Errors: not installed, did not start within 30 s.
  static kit::Result<std::unique_ptr<MotoServer>> Start();
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;
  // Ends the whole process group (SIGTERM, then SIGKILL after 5 s) and waits for it.
  ~MotoServer();

  // "http://127.0.0.1:<port>".
  std::string endpoint() const;

 private:
  MotoServer() = default;
  int pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace tq::support

#endif  // TQ_TESTS_SUPPORT_SSM_STANDIN_H_
