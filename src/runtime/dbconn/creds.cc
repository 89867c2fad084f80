#include "runtime/dbconn/creds.h"

#include <fmt/format.h>

#include "kit/gotext.h"
#include "kit/redact.h"

namespace tq::dbconn {

const std::string& Get(const Creds& m, std::string_view key) {
  static const std::string kEmpty;
  auto it = m.find(std::string(key));
  return it == m.end() ? kEmpty : it->second;
}

namespace {

std::string_view Masked(const std::string& pass) {
  return pass.empty() ? kMaskedEmptyPass : kMaskedPass;
}

}  // namespace

Creds MaskPass(const Creds& m) {
  Creds out;
  for (const auto& [k, v] : m) out[kit::MaskValue(k)] = kit::MaskValue(v);
  out["pass"] = std::string(Masked(Get(m, "pass")));
  return out;
}

std::string LoggingDSN(const Creds& m, bool mask) {
  const std::string& pass = Get(m, "pass");
  if (!mask) {
    return fmt::format("{}:{}@{}:{}/{}", Get(m, "user"), pass, Get(m, "host"), Get(m, "port"),
                       Get(m, "db"));
  }
  return fmt::format("{}:{}@{}:{}/{}", kit::MaskValue(Get(m, "user")), Masked(pass),
                     kit::MaskValue(Get(m, "host")), kit::MaskValue(Get(m, "port")),
                     kit::MaskValue(Get(m, "db")));
}

std::string MaskedDSN(const Creds& m) {
  if (m.contains("pass")) return LoggingDSN(m, true);
  const std::string& user = Get(m, "user");
  const std::string& host = Get(m, "host");
  const std::string& port = Get(m, "port");
  const std::string& db = Get(m, "db");
  if (user.empty() && host.empty() && port.empty() && db.empty()) return "";
  const std::string user_info = user.empty() ? "" : kit::MaskValue(user) + "@";
  return fmt::format("{}{}:{}/{}", user_info, kit::MaskValue(host), kit::MaskValue(port),
                     kit::MaskValue(db));
}

std::string GoMapLiteral(const Creds& m) {
  std::string out = "map[string]string{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += kit::Quote(k);
    out += ':';
    out += kit::Quote(v);
  }
  out += '}';
  return out;
}

std::string KeySummary(const Creds& m) {
  std::string out = "(";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    out += kit::MaskValue(k);
    if (v.empty()) out += '*';
  }
  out += ')';
  return out;
}

Creds Variation(const Creds& base, const Creds& over) {
  Creds out = base;
  for (const auto& [k, v] : over) out[k] = v;
  return out;
}

}  // namespace tq::dbconn
