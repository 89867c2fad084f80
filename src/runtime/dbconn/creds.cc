#include "runtime/dbconn/creds.h"

#include <fmt/format.h>

#include "foundation/config/config.h"
#include "kit/gotext.h"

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
  for (const auto& [k, v] : m) out[MaskText(k)] = MaskText(v);
  out["pass"] = std::string(Masked(Get(m, "pass")));
  return out;
}

std::string LoggingDSN(const Creds& m, bool mask) {
  const std::string& pass = Get(m, "pass");
  if (!mask) {
    return fmt::format("{}:{}@{}:{}/{}", Get(m, "user"), pass, Get(m, "host"), Get(m, "port"),
                       Get(m, "db"));
  }
  return fmt::format("{}:{}@{}:{}/{}", MaskText(Get(m, "user")), Masked(pass),
                     MaskText(Get(m, "host")), MaskText(Get(m, "port")), MaskText(Get(m, "db")));
}

std::string MaskText(std::string_view text) { return config::MaskURIPasswords(text); }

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
    out += MaskText(k);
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
