// libFuzzer target of the serverStatus reply as the status poller reads it: the bytes are the
// reply document as the driver hands it over (its framing checked, its contents not), decoded
// into the status record, turned into the status sample and its text. The input is copied into
// a heap block of exactly its size, so that the address sanitizer reports any read past it.
// Checked: a reply that decodes gives the same sample twice, and every point's name is under
// "mongo.status.".
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "mongo/cmd/document.h"
#include "mongo/status/points.h"
#include "mongo/status/status_types.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq;
  auto block = std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
  if (size > 0) std::memcpy(block.get(), data, size);
  const cmd::DocView reply(block.get(), static_cast<uint32_t>(size));

  status::ServerStatus decoded;
  if (!status::DecodeBson(reply, &decoded).ok()) return 0;
  (void)decoded.String();
  const telemetry::Sample sample = status::StatusSample(decoded, 1, ts::Ts(1700000000));
  for (const auto& [name, point] : sample.Points) Check(name.starts_with("mongo.status."));
  const std::string text = status::FormatPoints(sample);

  status::ServerStatus again;
  Check(status::DecodeBson(reply, &again).ok());
  Check(status::FormatPoints(status::StatusSample(again, 1, ts::Ts(1700000000))) == text);
  return 0;
}
