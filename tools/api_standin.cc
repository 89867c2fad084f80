// api_standin: the service API stand-in as a program, for demos and manual runs.
//
//   api_standin [--port N] [--token T] [--gateway-token T] [--tls] [--tls-cert F --tls-key F]
//               [--cert-out F] [--record F.jsonl] [--script F.json] [--quiet] [--summary]
//
// Listens on 127.0.0.1 (a free port unless --port is given), prints the address to give the
// agent as its API address, and answers until SIGINT or SIGTERM. Requests under /api must carry
// the --token (default "standin-token"), requests under /v1 the --gateway-token (default
// empty). --record appends every
// request as a JSON line (the token masked); --script loads routes' replies and the service's
// state (see ApiStandin::LoadScript); --cert-out writes the certificate of --tls for the agent
// to trust. --summary prints, in place of one line per request, one line for each check-in
// (its tasks counted by status), event (type and message), feature report (each feature's
// state) and host update (description, cluster, configuration, variables). The token is never
// printed.
#include "support/api_standin.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

namespace {

using tq::support::ApiStandin;

int Usage(const std::string& problem) {
  std::cerr << "api_standin: " << problem << "\n"
            << "usage: api_standin [--port N] [--token T] [--gateway-token T] [--tls]\n"
            << "                   [--tls-cert FILE --tls-key FILE] [--cert-out FILE]\n"
            << "                   [--record FILE] [--script FILE] [--quiet] [--summary]\n";
  return 2;
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

std::string Text(const nlohmann::json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) return "";
  const nlohmann::json& v = j[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// The one-line summary of a request the demo shows; none for the others.
std::optional<std::string> Summary(const ApiStandin::Request& r) {
  const nlohmann::json body = r.Json();
  if (r.route == "/api/v2/hosts/{host}/agents/{agent}/checkin") {
    std::map<std::string, int> by_status;
    size_t tasks = 0;
    if (body.is_object() && body.contains("tasks") && body["tasks"].is_array()) {
      for (const nlohmann::json& t : body["tasks"]) {
        ++tasks;
        ++by_status[Text(t, "status")];
      }
    }
    std::string line = "check-in: " + std::to_string(tasks) + " tasks (";
    bool first = true;
    for (const auto& [status, n] : by_status) {
      line += (first ? "" : ", ") + std::to_string(n) + " " + status;
      first = false;
    }
    return line + ")";
  }
  if (r.route == "/api/v2/events") {
    return "event: " + Text(body, "type") + ": " + Text(body, "message");
  }
  if (r.route == "/api/v2/hosts/{host}/agents/{agent}/features") {
    std::string line = "features:";
    const nlohmann::json& list =
        body.is_object() && body.contains("features") ? body["features"] : body;
    if (list.is_array()) {
      for (const nlohmann::json& f : list) line += " " + Text(f, "name") + "=" + Text(f, "state");
    }
    return line;
  }
  if (r.method != "PUT") return std::nullopt;
  if (r.route == "/api/v2/hosts/{host}") return "host description: " + Text(body, "Description");
  if (r.route == "/api/v2/hosts/{host}/cluster") return "cluster: \"" + Text(body, "name") + "\"";
  if (r.route == "/api/v2/hosts/{host}/config") return "host config: " + body.dump();
  if (r.route == "/api/v2/hosts/{host}/variables") {
    return "host variables: " + std::to_string(body.is_object() ? body.size() : 0);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  ApiStandin::Options options;
  std::string cert_file, key_file, cert_out, script_file;
  bool quiet = false;
  bool summary = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--port" && value(v)) {
      char* end = nullptr;
      const unsigned long port = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || port > 65535) return Usage("bad port " + v);
      options.port = static_cast<uint16_t>(port);
    } else if (arg == "--token" && value(v)) {
      options.api_token = v;
    } else if (arg == "--gateway-token" && value(v)) {
      options.gateway_token = v;
    } else if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--tls-cert" && value(cert_file)) {
      options.tls = true;
    } else if (arg == "--tls-key" && value(key_file)) {
      options.tls = true;
    } else if (arg == "--cert-out" && value(cert_out)) {
    } else if (arg == "--record" && value(options.record_file)) {
    } else if (arg == "--script" && value(script_file)) {
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--summary") {
      summary = true;
    } else {
      return Usage("unknown or incomplete option " + arg);
    }
  }
  if (!cert_file.empty() && !ReadFile(cert_file, options.tls_cert_pem)) {
    return Usage("cannot read " + cert_file);
  }
  if (!key_file.empty() && !ReadFile(key_file, options.tls_key_pem)) {
    return Usage("cannot read " + key_file);
  }
  nlohmann::json script;
  if (!script_file.empty()) {
    std::string text;
    if (!ReadFile(script_file, text)) return Usage("cannot read " + script_file);
    script = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (script.is_discarded()) return Usage(script_file + " is not JSON");
  }
  if (!quiet && !summary) {
    options.log = [](std::string_view line) { std::cout << "api_standin: " << line << std::endl; };
  }

  // Block the stop signals before any thread starts, then wait for one of them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto started = ApiStandin::Start(options);
  if (!started.ok()) {
    std::cerr << "api_standin: " << started.error().text() << "\n";
    return 1;
  }
  std::unique_ptr<ApiStandin> standin = std::move(*started);
  if (!script.is_null()) {
    if (auto s = standin->LoadScript(script); !s.ok()) {
      std::cerr << "api_standin: " << script_file << ": " << s.error().text() << "\n";
      return 1;
    }
  }
  if (!cert_out.empty()) {
    std::ofstream out(cert_out, std::ios::binary | std::ios::trunc);
    out << standin->certificate_pem();
    if (!out) {
      std::cerr << "api_standin: cannot write " << cert_out << "\n";
      return 1;
    }
  }
  std::cout << "api_standin: listening on " << standin->base_url() << " (API address "
            << standin->api_uri() << ")" << std::endl;

  const timespec tick{0, 200'000'000};
  uint64_t shown = 0;
  for (;;) {
    const int sig = sigtimedwait(&stop, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (!summary) continue;
    for (const ApiStandin::Request& r : standin->Requests()) {
      if (r.seq <= shown) continue;
      shown = r.seq;
      if (std::optional<std::string> line = Summary(r)) {
        std::cout << "api_standin: " << *line << std::endl;
      }
    }
  }
  std::cout << "api_standin: stopping after " << standin->Requests().size() << " requests"
            << std::endl;
  standin.reset();
  return 0;
}
