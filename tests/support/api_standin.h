// A stand-in for the service's API and the security gateway: an HTTP/1.1 server on loopback
// (plain or TLS) that answers every endpoint under "/api/v2" and the gateway's "/v1" as the
// service would, records every request, and can be scripted per route to fail.
//
//   auto standin = ApiStandin::Start({.api_token = "t"}).value();
//   client.BaseURL = standin->api_uri();                 // "http://127.0.0.1:PORT/api"
//   ...
//   auto reqs = standin->WaitForRequests("POST", "/api/v2/events", 1, 5s);
//   EXPECT_EQ(reqs[0].Json()["group"], "system");
//
// Every request: keep-alive as the client asks; bodies with Content-Length or chunked; a body
// with "Content-Encoding: gzip" is decompressed (`Request::body`; `raw_body` keeps the bytes as
// sent), any other encoding is refused with 415. Requests under "/api/" must carry
// "Authorization: Bearer <api_token>" and requests under "/v1/" the gateway token, else 401.
// Then the route's queued replies (each used once, in order), then its standing reply, then
// the default answer (see api_standin.cc for the table); an unknown route gets 404 with a
// JSON error body.
//
// Routes are a method ("*" for any) and a path pattern of "/"-separated segments, each literal
// or "{name}" for any one segment, matched against the path without its query text, e.g.
// ("PUT", "/api/v2/hosts/{host}/credentials").
//
// The default answers keep a little service state (credentials per host and type, agent and
// host configuration, host records, cluster ids, stored values), which tests may set.
//
// Time: delays are real time (this is a real peer on a real socket). Thread-safe: tests may
// call any method from any thread while the server runs on its own thread. The destructor
// stops the server and closes every connection. The token is never written to the console
// log or the request file (its value shows as "****").
#ifndef TQ_TESTS_SUPPORT_API_STANDIN_H_
#define TQ_TESTS_SUPPORT_API_STANDIN_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/error.h"

namespace tq::support {

class ApiStandin {
 public:
  struct Options {
    // 0: a free port.
    uint16_t port = 0;
    // Serve HTTPS. Without a certificate and key, a self-signed certificate for 127.0.0.1 and
    // localhost is made (see certificate_pem()).
    bool tls = false;
    std::string tls_cert_pem;
    std::string tls_key_pem;
    // The token requests under "/api/" must carry. Empty: any token (or none) is accepted.
    std::string api_token = "standin-token";
    // The token requests under "/v1/" must carry; empty means "Authorization: Bearer" with
    // nothing after it. nullopt: not checked.
    std::optional<std::string> gateway_token = std::string();
    // When set, every request is appended to this file as one JSON line.
    std::string record_file;
    // When set, receives one line per request (method, target, status).
    std::function<void(std::string_view)> log;
  };

  // One request as received.
  struct Request {
    uint64_t seq = 0;         // 1, 2, ... in order of arrival
    uint64_t connection = 0;  // 1, 2, ... in order of accepting the connection
    std::chrono::system_clock::time_point time;
    std::string method;
    std::string target;                         // as sent: the path and the query text
    std::string path;                           // the target before "?"
    std::string query;                          // the target after "?", as sent
    std::map<std::string, std::string> params;  // the query text decoded (last value wins)
    unsigned version = 11;                      // 11 for HTTP/1.1
    bool tls = false;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    bool chunked = false;
    std::string raw_body;                     // the body as sent (after the chunked framing)
    std::string body;                         // the body with its content encoding undone
    std::string route;                        // the route pattern that answered; "" when none
    std::map<std::string, std::string> vars;  // the values of the route's {name} segments
    int status = 0;  // the status answered (0: closed without answer, or not answered yet)

    // The first value of a header, names compared ignoring case.
    std::optional<std::string> Header(std::string_view name) const;
    // How many times a header occurs.
    size_t HeaderCount(std::string_view name) const;
    // The body as JSON; a discarded value when it is not JSON.
    nlohmann::json Json() const;
  };

  // A scripted answer.
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent with Content-Type application/json unless a header sets one
    std::chrono::milliseconds delay{0};  // wait this long before answering
    bool hang = false;                   // never answer (until the stand-in stops)
    bool close = false;                  // close the connection instead of answering
    bool gzip = false;                   // compress the body when the request accepts gzip

    static Reply Json(int status, std::string body);
    static Reply Redirect(std::string location, int status = 302);
    static Reply Close();
    static Reply Hang();
  };

  static kit::Result<std::unique_ptr<ApiStandin>> Start(Options options);
  ~ApiStandin();
  ApiStandin(const ApiStandin&) = delete;
  ApiStandin& operator=(const ApiStandin&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string base_url() const;
  // base_url() + "/api": the API address the agent is given.
  std::string api_uri() const;
  // The server's certificate (PEM) when serving HTTPS, for clients to trust.
  const std::string& certificate_pem() const;
  // Connections accepted so far.
  int connections() const;

  // Scripted replies for a route (see the top of this file).
  void SetReply(std::string method, std::string pattern, Reply reply);
  void QueueReply(std::string method, std::string pattern, Reply reply, int times = 1);
  void ClearReplies();

  // Service state read by the default answers.
  void SetAgentConfig(std::map<std::string, std::string> config);
  void SetCredentials(uint64_t host, std::string type, std::map<std::string, std::string> creds);
  std::optional<std::map<std::string, std::string>> Credentials(uint64_t host,
                                                                const std::string& type) const;
  // Adds or replaces (by "id") a host record of the host list.
  void AddHost(nlohmann::json host);
  // The cluster id given to a name, if any.
  std::optional<int64_t> ClusterId(const std::string& name) const;

  // Loads a script: {"agent_config": {...}, "credentials": [{"host": 5, "type": "mongo",
  // "values": {...}}], "hosts": [{...}], "replies": [{"method": "POST", "path": "/api/v2/events",
  // "status": 500, "body": "text" or "json": {...}, "headers": {...}, "delay_ms": 100,
  // "close": false, "hang": false, "gzip": false, "times": 2}]}. A reply with "times" is
  // queued that many times; without, it is the route's standing reply.
  kit::Status LoadScript(const nlohmann::json& script);

  // Requests recorded so far, in order of arrival.
  std::vector<Request> Requests() const;
  // Those of one route (same matching as replies).
  std::vector<Request> RequestsTo(std::string_view method, std::string_view pattern) const;
  // Waits until at least `count` requests of the route have arrived, or the timeout passes;
  // returns those that arrived.
  std::vector<Request> WaitForRequests(std::string_view method, std::string_view pattern,
                                       size_t count, std::chrono::milliseconds timeout) const;
  void ClearRequests();

  // True when a path matches a pattern of literal and "{name}" segments; fills `vars`.
  static bool MatchRoute(std::string_view pattern, std::string_view path,
                         std::map<std::string, std::string>* vars = nullptr);
  // A self-signed certificate and its key (PEM) for 127.0.0.1, ::1 and localhost, valid from
  // an hour ago for `days` days.
  static kit::Result<std::pair<std::string, std::string>> MakeSelfSignedCertificate(int days = 2);
  // gzip (RFC 1952) of `data`, and its inverse.
  static std::string Gzip(std::string_view data);
  static kit::Result<std::string> Gunzip(std::string_view data);

 private:
  class Impl;
  explicit ApiStandin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tq::support

#endif  // TQ_TESTS_SUPPORT_API_STANDIN_H_
