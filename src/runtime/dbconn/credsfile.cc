#include "runtime/dbconn/credsfile.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "foundation/config/regular_file.h"
#include "kit/gotext.h"
#include "kit/redact.h"

namespace tq::dbconn {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kWildcard = "*";
constexpr std::string_view kPortKey = "port";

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
std::string QuoteKey(std::string_view key) { return kit::Quote(kit::MaskValue(key)); }

// How an error names the type of a JSON value.
std::string TypeText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float:
      return "a floating-point number";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return std::string("a ") + v.type_name();
  }
}

// Whether a value of `name` keeps its white space: a password, or a user name, may begin or end
// with a blank.
bool TakenAsWritten(std::string_view name) { return name == "user" || name == "pass"; }

// Reads an object of texts, names trimmed of white space and values too but those of "user" and
// "pass"; an integer "port" reads as its decimal text. `where` names it in the error.
kit::Result<Creds> FlatObject(const Json& j, std::string_view where) {
  if (!j.is_object()) {
    return kit::Error(
        fmt::format("json: {} is {}, expected an object of texts", where, TypeText(j)));
  }
  Creds out;
  for (const auto& [k, v] : j.items()) {
    const std::string name(kit::TrimSpace(k));
    if (v.is_string()) {
      const std::string& text = v.get_ref<const std::string&>();
      out[name] = TakenAsWritten(name) ? text : std::string(kit::TrimSpace(text));
    } else if (name == kPortKey && v.is_number_integer()) {
      out[name] = v.dump();
    } else {
      return kit::Error(fmt::format("json: member {} of {} is {}, expected {}", QuoteKey(k), where,
                                    TypeText(v),
                                    name == kPortKey ? "a text or an integer" : "a text"));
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
    out += fmt::format("{}:{}: {}", kit::MaskValue(key.host), kit::MaskValue(key.port),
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
  // Not flat: the error of the shape the file was meant to have. It is per endpoint when a
  // member is named like a host:port key (credential keys hold no ':'), or when every member is
  // an object; otherwise flat, so that a value of the wrong type (an object, too) is named.
  bool named_like_keys = false;
  bool all_objects = true;
  for (const auto& [name, value] : doc.items()) {
    named_like_keys = named_like_keys || name.find(':') != std::string::npos;
    all_objects = all_objects && value.is_object();
  }
  if (!named_like_keys && !all_objects) return done(flat.error());

  // Per endpoint: every member an object of texts.
  std::map<std::string, Creds> members;
  for (const auto& [name, value] : doc.items()) {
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
  if (path.empty()) return CredsFile{std::make_unique<credsContainer>(), kit::Ok(), ""};
  config::RegularFile file = config::ReadRegularFile(path, "credentials file", kMaxCredsFileSize);
  if (file.error) return CredsFile{std::make_unique<credsContainer>(), *file.error, ""};
  CredsFile read = CredsContainerFromText(file.contents);
  if (!read.status.ok()) {
    read.status =
        kit::Error(fmt::format("credentials file {}: {}", path, read.status.error().text()));
  }
  if ((file.mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    read.warning =
        fmt::format("credentials file {} has mode {:04o}: group or others can read or write it",
                    path, file.mode);
  }
  return read;
}

}  // namespace tq::dbconn
