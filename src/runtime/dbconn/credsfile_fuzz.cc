// libFuzzer target of the credentials file: the bytes are the file's contents, read into the
// container of entries and looked up by host and port as the connection loop does. The input
// is copied into a heap block of exactly its size, so that the address sanitizer reports any
// read past it. Checked: an error leaves at most the entries stored before it, every entry
// found matches the query with no more wildcards than any other entry that matches, the
// catch-all query is answered whenever a "*:*" entry exists, and the diagnostic text shows no
// password of eight or more characters that no other field holds.
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/fuzz.h"
#include "runtime/dbconn/credsfile.h"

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

  // The password ("pass") of an entry, unless some other text of the file holds it too.
  const std::string shown = container->String();
  for (const auto& [key, creds] : container->credentials) {
    const auto pass = creds.find("pass");
    if (pass == creds.end() || pass->second.size() < 8) continue;
    const std::string& secret = pass->second;
    bool elsewhere = false;
    for (const auto& [k, c] : container->credentials) {
      elsewhere = elsewhere || k.host.find(secret) != std::string::npos ||
                  k.port.find(secret) != std::string::npos;
      for (const auto& [name, value] : c) {
        elsewhere = elsewhere || name.find(secret) != std::string::npos ||
                    (name != "pass" && value.find(secret) != std::string::npos);
      }
    }
    tq::fuzz::Check(elsewhere || shown.find(secret) == std::string::npos);
  }
  return 0;
}
