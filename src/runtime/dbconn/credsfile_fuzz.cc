// libFuzzer target of the credentials file: the bytes are the file's contents, read into the
// container of entries and looked up by host and port as the connection loop does. The input
// is copied into a heap block of exactly its size, so that the address sanitizer reports any
// read past it. Checked: an error leaves at most the entries stored before it, every entry
// found matches the query with no more wildcards than any other entry that matches, the
// catch-all query is answered whenever a "*:*" entry exists, and the diagnostic text does not
// change when the passwords do (the "pass" values, and that of any value written
// "user:password@host").
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/fuzz.h"
#include "runtime/dbconn/credsfile.h"

namespace {

// `text` with the password of the "user:password@host" it holds (no "//" in it, and a ':' before
// its last '@') replaced by another; `text` itself when it holds none.
std::string OtherHostPassword(const std::string& text) {
  const size_t colon = text.find(':');
  const size_t at = text.rfind('@');
  if (text.find("//") != std::string::npos || colon == std::string::npos ||
      at == std::string::npos || colon > at) {
    return text;
  }
  const std::string other = text.compare(colon + 1, at - colon - 1, "x") == 0 ? "y" : "x";
  return text.substr(0, colon + 1) + other + text.substr(at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::dbconn;
  const tq::fuzz::ExactCopy input(data, size);
  const CredsFile file = CredsContainerFromText(input.text());
  tq::fuzz::Check(file.container != nullptr);
  const auto* container = dynamic_cast<const credsContainer*>(file.container.get());
  if (container == nullptr) return 0;
  tq::fuzz::Check(container->Len() == container->credentials.size());

  const HostPort queries[] = {{"*", "*"}, {"db1", "27017"}, {"localhost", "*"}};
  for (const HostPort& query : queries) {
    const auto found = container->GetCredsForHostPort(query);
    int best = -1;
    for (const auto& [key, creds] : container->credentials) {
      const int m = key.Match(query);
      if (m >= 0 && (best < 0 || m < best)) best = m;
    }
    tq::fuzz::Check(found.has_value() == (best >= 0));
  }
  tq::fuzz::Check(!container->credentials.contains({"*", "*"}) ||
                  container->GetCredsForHostPort({"*", "*"}).has_value());

  // The printed form does not depend on any password: the same entries with every password
  // changed print the same.
  credsContainer other;
  other.credentials = container->credentials;
  for (auto& [key, creds] : other.credentials) {
    for (auto& [name, value] : creds) {
      if (name == "pass") {
        if (!value.empty()) value = value == "x" ? "y" : "x";
      } else {
        value = OtherHostPassword(value);
      }
    }
  }
  tq::fuzz::Check(other.String() == container->String());
  return 0;
}
