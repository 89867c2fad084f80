// mongo_replay: a MongoDB server double for the demo and for manual runs. It speaks the wire
// protocol on a loopback port and answers from recorded server replies (see
// tests/support/mongo/replay_server.h) until SIGINT or SIGTERM.
//
//   mongo_replay [--role standalone|replset|config|mongos] [--host 127.0.0.1] [--port 27017]
//                [--fixtures tests/fixtures/mongo] [--version 4.2.8] [--state PRIMARY]
//                [--wire N] [--reply CMD=FILE]... [--error CMD=CODE[:MESSAGE]]...
//                [--delay CMD=MILLIS]... [--record FILE|-] [--explain-finds]
//                [--user DB:USER:PASSWORD]...
//                [--server-log FILE [--log-rate LINES] [--profile-level 0|1|2] [--slowms MS]]
//
// --reply answers CMD with the extended-JSON document in FILE; --error answers CMD with a
// server error; --delay holds CMD's replies back; --record writes one JSON line per command
// received (with the user its connection authenticated as; passwords of user commands shown as
// "****"); --explain-finds answers the explain of a find with a collection scan of its filter,
// in the server's shape (FindExplainReply).
// --user adds a user of database DB who logs in with SCRAM-SHA-256; the password is everything
// after the second colon, as written (it may hold colons and blanks): --user 'admin:monitor: a:b '
// gives user monitor of admin the password " a:b ". Once a user exists, createUser needs a
// connection that logged in.
// --server-log replays a recorded server log (plain or .gz, JSON or text lines) as the server's
// query load: its lines join getLog's ring at --log-rate lines per second (default 50) in file
// order, become system.profile rows of their databases stamped with the current time (profiling
// level 2 unless --profile-level says otherwise; level 1 profiles operations of at least --slowms
// milliseconds, default 100), and advance the counters of top.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/mongo/replay_server.h"

namespace {

using tq::mongoreplay::Doc;
using tq::mongoreplay::Server;

[[noreturn]] void Usage(const std::string& why) {
  std::cerr
      << "mongo_replay: " << why << "\n"
      << "usage: mongo_replay [--role standalone|replset|config|mongos] [--host H] "
         "[--port P]\n"
         "                    [--fixtures DIR] [--version V] [--state S] [--wire N]\n"
         "                    [--reply CMD=FILE]... [--error CMD=CODE[:MESSAGE]]...\n"
         "                    [--delay CMD=MILLIS]... [--record FILE|-] [--explain-finds]\n"
         "                    [--user DB:USER:PASSWORD]... (the password is everything after\n"
         "                     the second colon, blanks and colons included)\n"
         "                    [--server-log FILE [--log-rate LINES] [--profile-level L]\n"
         "                     [--slowms MS]]\n";
  std::exit(2);
}

bool SplitPair(const std::string& s, std::string* key, std::string* value) {
  size_t eq = s.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *key = s.substr(0, eq);
  *value = s.substr(eq + 1);
  return true;
}

// A --user value DB:USER:PASSWORD. The error never quotes the value: it may hold a password.
struct UserSpec {
  std::string db, user, password;
};

UserSpec ParseUser(const std::string& s) {
  const size_t first = s.find(':');
  const size_t second = first == std::string::npos ? first : s.find(':', first + 1);
  if (second == std::string::npos) {
    Usage("bad --user value: expected DB:USER:PASSWORD (two colons)");
  }
  UserSpec u{s.substr(0, first), s.substr(first + 1, second - first - 1), s.substr(second + 1)};
  if (u.db.empty()) Usage("bad --user value: empty database in DB:USER:PASSWORD");
  if (u.user.empty()) Usage("bad --user value: empty user in DB:USER:PASSWORD");
  if (u.password.empty()) Usage("bad --user value: empty password in DB:USER:PASSWORD");
  return u;
}

long ParseNumber(const std::string& s, const std::string& what) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0') Usage("bad " + what + ": " + s);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  Server::Options opts;
  opts.fixtures_dir = "tests/fixtures/mongo";
  opts.port = 27017;
  opts.server_log_rate = 50;
  opts.profile_level = 2;
  std::vector<std::string> replies, errors, delays;
  std::vector<UserSpec> users;
  std::string record;
  bool explain_finds = false;

  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) Usage(a + " needs a value");
      return args[++i];
    };
    if (a == "--role") {
      auto role = tq::mongoreplay::ParseRole(value());
      if (!role) Usage("unknown role");
      opts.role = *role;
    } else if (a == "--host") {
      opts.bind_host = value();
    } else if (a == "--port") {
      long p = ParseNumber(value(), "port");
      if (p < 0 || p > 65535) Usage("port out of range");
      opts.port = static_cast<uint16_t>(p);
    } else if (a == "--fixtures") {
      opts.fixtures_dir = value();
    } else if (a == "--version") {
      opts.server_version = value();
    } else if (a == "--state") {
      opts.member_state = value();
    } else if (a == "--wire") {
      opts.max_wire_version = static_cast<int>(ParseNumber(value(), "wire version"));
    } else if (a == "--reply") {
      replies.push_back(value());
    } else if (a == "--error") {
      errors.push_back(value());
    } else if (a == "--delay") {
      delays.push_back(value());
    } else if (a == "--record") {
      record = value();
    } else if (a == "--user") {
      users.push_back(ParseUser(value()));
    } else if (a == "--explain-finds") {
      explain_finds = true;
    } else if (a == "--server-log") {
      opts.server_log = value();
    } else if (a == "--log-rate") {
      std::string v = value();
      char* end = nullptr;
      opts.server_log_rate = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || !(opts.server_log_rate > 0)) Usage("bad log rate: " + v);
    } else if (a == "--profile-level") {
      long level = ParseNumber(value(), "profile level");
      if (level < 0 || level > 2) Usage("profile level must be 0, 1 or 2");
      opts.profile_level = static_cast<int>(level);
    } else if (a == "--slowms") {
      opts.profile_slowms = static_cast<int>(ParseNumber(value(), "slowms"));
    } else {
      Usage("unknown argument " + a);
    }
  }

  // Signals are taken by sigwait below; block them before the server's tasks start.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  Server server(opts);
  if (explain_finds) server.SetHandler("explain", tq::mongoreplay::FindExplainReply);
  for (const UserSpec& u : users) server.AddUser(u.user, u.password, u.db);
  for (const auto& r : replies) {
    std::string cmd, file;
    if (!SplitPair(r, &cmd, &file)) Usage("bad --reply " + r);
    auto doc = Doc::LoadFile(file);
    if (!doc.ok()) Usage(doc.error().text());
    server.SetReply(cmd, *doc);
  }
  for (const auto& e : errors) {
    std::string cmd, rest;
    if (!SplitPair(e, &cmd, &rest)) Usage("bad --error " + e);
    size_t colon = rest.find(':');
    long code = ParseNumber(rest.substr(0, colon), "error code");
    if (code == 0 || code < INT32_MIN || code > INT32_MAX) Usage("error code must not be 0");
    std::string msg = colon == std::string::npos ? "injected error" : rest.substr(colon + 1);
    server.InjectError(cmd, static_cast<int32_t>(code), msg);
  }
  for (const auto& d : delays) {
    std::string cmd, ms;
    if (!SplitPair(d, &cmd, &ms)) Usage("bad --delay " + d);
    server.SetDelay(cmd, std::chrono::milliseconds(ParseNumber(ms, "delay")));
  }

  std::unique_ptr<std::ofstream> record_file;
  std::ostream* out = nullptr;
  if (record == "-") {
    out = &std::cout;
  } else if (!record.empty()) {
    record_file = std::make_unique<std::ofstream>(record, std::ios::app);
    if (!*record_file) Usage("cannot write " + record);
    out = record_file.get();
  }
  std::mutex out_mu;
  if (out != nullptr) {
    server.SetListener([&](const tq::mongoreplay::Request& r) {
      Doc body = r.body;
      bson_iter_t it;
      if (body.Find("pwd", &it))
        body = tq::mongoreplay::Edit(body, Doc::Json(R"({"pwd": "****"})"));
      nlohmann::json line = {
          {"seq", r.seq},         {"conn", r.connection},
          {"op", r.op_code},      {"db", r.db},
          {"command", r.command}, {"app", r.app_name},
          {"user", r.user},       {"body", nlohmann::json::parse(body.ToJson(), nullptr, false)}};
      std::lock_guard<std::mutex> lock(out_mu);
      *out << line.dump() << std::endl;
    });
  }

  if (auto st = server.Start(); !st.ok()) {
    std::cerr << "mongo_replay: " << st.error().text() << "\n";
    return 1;
  }
  std::cout << "mongo_replay listening on " << server.address() << " role "
            << tq::mongoreplay::RoleName(opts.role);
  if (!opts.server_log.empty()) {
    std::cout << " replaying " << server.ServerLogRemaining() << " log lines at "
              << opts.server_log_rate << "/s";
  }
  std::cout << std::endl;

  int sig = 0;
  sigwait(&sigs, &sig);
  server.Stop();
  std::cout << "mongo_replay stopped (" << server.Requests().size() << " commands received)"
            << std::endl;
  return 0;
}
