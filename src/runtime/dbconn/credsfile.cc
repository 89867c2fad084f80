#include "runtime/dbconn/credsfile.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "foundation/config/regular_file.h"
#include "foundation/log/log.h"
#include "kit/gotext.h"

namespace tq::dbconn {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kWildcard = "*";

// The parser's message without its exception tag and without the "last read" fragment, which
// may quote file content (a password).
std::string ParseErrorText(const Json::parse_error& e) {
  std::string_view text = e.what();
  if (size_t tag = text.find("] "); tag != std::string_view::npos) text.remove_prefix(tag + 2);
  if (size_t last = text.find("; last read:"); last != std::string_view::npos) {
    text = text.substr(0, last);
  }
  return "invalid json: " + std::string(text);
}

// A key of the file as an error quotes it: it may name a host with user information.
std::string QuoteKey(std::string_view key) { return kit::Quote(MaskValue(key)); }

// Reads an object of texts (null reads as ""), names and values trimmed of white space;
// `where` names it in the error.
kit::Result<Creds> FlatObject(const Json& j, std::string_view where) {
  if (!j.is_object()) {
    return kit::Error(fmt::format("json: {} is {} {}, expected an object of texts", where,
                                  j.is_array() || j.is_object() ? "an" : "a", j.type_name()));
  }
  Creds out;
  for (const auto& [k, v] : j.items()) {
    const std::string name(kit::TrimSpace(k));
    if (v.is_string()) {
      out[name] = std::string(kit::TrimSpace(v.get_ref<const std::string&>()));
    } else if (v.is_null()) {
      out[name] = "";
    } else {
      return kit::Error(fmt::format("json: member {} of {} is {} {}, expected a text", QuoteKey(k),
                                    where, v.is_array() || v.is_object() ? "an" : "a",
                                    v.type_name()));
    }
  }
  return out;
}

}  // namespace

int HostPort::Match(const HostPort& query) const {
  int wildcards = 0;
  auto part = [&wildcards](const std::string& a, const std::string& b) {
    if (a == kWildcard || b == kWildcard) {
      ++wildcards;
      return true;
    }
    return a == b;
  };
  if (!part(host, query.host)) return -1;
  if (!part(port, query.port)) return -1;
  return wildcards;
}

std::optional<Creds> credsContainer::GetCredsForHostPort(const HostPort& query) const {
  const Creds* best = nullptr;
  int best_count = -1;
  for (const auto& [key, creds] : credentials) {
    const int n = key.Match(query);
    if (n < 0) continue;
    if (best == nullptr || n < best_count) {
      best = &creds;
      best_count = n;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::string credsContainer::String() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, creds] : credentials) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}:{}: {}", MaskValue(key.host), MaskValue(key.port),
                       GoMapLiteral(MaskPass(creds)));
  }
  out += '}';
  return out;
}

kit::Result<HostPort> GetHostPortFromBinding(std::string_view key) {
  if (key.find(',') != std::string_view::npos) return kit::Error("unexpected ','");
  const size_t colon = key.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon == key.size() - 1) {
    return kit::Error("expected ':'");
  }
  HostPort hp{std::string(kit::TrimSpace(key.substr(0, colon))),
              std::string(kit::TrimSpace(key.substr(colon + 1)))};
  if (hp.host.empty() || hp.port.empty()) return kit::Error("extra spaces");
  return hp;
}

CredsFile CredsContainerFromText(std::string_view content) {
  auto container = std::make_unique<credsContainer>();
  CredsFile out;
  auto done = [&](kit::Status status) {
    out.container = std::move(container);
    out.status = std::move(status);
    return std::move(out);
  };
  if (content.size() > kMaxCredsFileSize) {
    return done(
        kit::Error(fmt::format("credentials file larger than {} bytes", kMaxCredsFileSize)));
  }
  content = kit::TrimSpace(content);
  if (content.empty()) return done(kit::Ok());
  if (content.front() != '{') return done(kit::Error("invalid json (does not start with '{')"));

  Json doc;
  try {
    doc = Json::parse(content);
  } catch (const Json::parse_error& e) {
    return done(kit::Error(ParseErrorText(e)));
  } catch (const Json::out_of_range&) {
    // A number too large for a double ("1e400"); the library's text would quote it.
    return done(kit::Error("invalid json: a number out of range"));
  }

  // Flat: one set of credentials for every endpoint.
  kit::Result<Creds> flat = FlatObject(doc, "the file");
  if (flat.ok()) {
    if (!flat->empty()) container->credentials[HostPort{"*", "*"}] = std::move(*flat);
    return done(kit::Ok());
  }
  // Neither shape: the error of the shape the file was meant to have (per endpoint when any
  // member is an object).
  const bool meant_flat =
      std::none_of(doc.begin(), doc.end(), [](const Json& v) { return v.is_object(); });
  if (meant_flat) return done(flat.error());

  // Per endpoint: every member an object of texts (null reads as an empty object).
  std::map<std::string, Creds> members;
  for (const auto& [name, value] : doc.items()) {
    if (value.is_null()) {
      members[name];
      continue;
    }
    kit::Result<Creds> creds = FlatObject(value, "member " + QuoteKey(name));
    if (!creds.ok()) return done(creds.error());
    members[name] = std::move(*creds);
  }
  for (auto& [name, creds] : members) {
    kit::Result<HostPort> key = GetHostPortFromBinding(name);
    if (!key.ok()) {
      return done(
          kit::Error(fmt::format("invalid host:port {} ({})", QuoteKey(name), key.error().text())));
    }
    container->credentials[std::move(*key)] = std::move(creds);
  }
  return done(kit::Ok());
}

CredsFile newCredsContainer(const std::string& path) {
  if (path.empty()) return CredsFile{std::make_unique<credsContainer>(), kit::Ok()};
  config::RegularFile file = config::ReadRegularFile(path, "credentials file", kMaxCredsFileSize);
  if (file.error) return CredsFile{std::make_unique<credsContainer>(), *file.error};
  if ((file.mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    log::Warnf("credentials file {} has mode {:04o}: group or others can read or write it", path,
               file.mode);
  }
  CredsFile read = CredsContainerFromText(file.contents);
  if (!read.status.ok()) {
    read.status =
        kit::Error(fmt::format("credentials file {}: {}", path, read.status.error().text()));
  }
  return read;
}

}  // namespace tq::dbconn
