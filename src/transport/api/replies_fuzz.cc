// libFuzzer target of the service's replies as the API client reads them: the bytes are a
// reply body (gzip-compressed when they start with gzip's magic bytes), decoded into each
// record the client reads from a reply: the configuration and credentials maps, the host list,
// a created host, the agents' reply and a host id. Whatever decodes is written again and read
// back. The input is copied into a heap block of exactly its size, so that the address
// sanitizer reports any read past it. Checked: a decoded map writes and reads back equal, and a
// record written reads back without error.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "kit/fuzz.h"
#include "transport/api/gzip.h"
#include "transport/api/json.h"
#include "transport/api/records.h"

namespace {

// Decodes `text` into a fresh T; what decodes must write and read back.
template <class T>
void Decode(std::string_view text) {
  T value{};
  if (!tq::api::DecodeJson(text, value).ok()) return;
  const tq::kit::Result<std::string> written = tq::api::EncodeJson(value);
  if (!written.ok()) return;  // a float that is not a number has no JSON form
  T again{};
  tq::fuzz::Check(tq::api::DecodeJson(*written, again).ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::api;
  const tq::fuzz::ExactCopy input(data, size);
  std::string_view body = input.text();
  std::string inflated;
  if (body.starts_with("\x1f\x8b")) {
    tq::kit::Result<std::string> plain = unGzipPayload(body);
    if (!plain.ok()) return 0;
    inflated = std::move(*plain);
    body = inflated;
  }

  std::map<std::string, std::string> config;
  if (DecodeJson(body, config).ok()) {
    const tq::kit::Result<std::string> written = EncodeJson(config);
    tq::fuzz::Check(written.ok());
    std::map<std::string, std::string> again;
    tq::fuzz::Check(DecodeJson(*written, again).ok() && again == config);
  }
  Decode<hostList>(body);
  Decode<Host>(body);
  Decode<HostAgentsResponse>(body);
  Decode<HostID>(body);
  Decode<commandContainer>(body);
  return 0;
}
