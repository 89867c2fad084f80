// libFuzzer target of the serverStatus reply as the status poller reads it: the bytes are the
// reply document as the driver hands it over (its framing checked, its contents not), decoded
// into the status record, turned into the status sample and its text. The input is copied into
// a heap block of exactly its size, so that the address sanitizer reports any read past it.
// Checked: a reply that decodes gives the same sample twice, and every point's name is under
// "mongo.status.".
#include <cstdint>
#include <string>

#include "kit/fuzz.h"
#include "mongo/cmd/document.h"
#include "mongo/status/points.h"
#include "mongo/status/status_types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq;
  const tq::fuzz::ExactCopy input(data, size);
  const cmd::DocView reply(input.data(), static_cast<uint32_t>(input.size()));

  status::ServerStatus decoded;
  if (!status::DecodeBson(reply, &decoded).ok()) return 0;
  (void)decoded.String();
  const telemetry::Sample sample = status::StatusSample(decoded, 1, ts::Ts(1700000000));
  for (const telemetry::Specimen& point : sample.Points)
    tq::fuzz::Check(point.Name.view().starts_with("mongo.status."));
  const std::string text = status::FormatPoints(sample);

  status::ServerStatus again;
  tq::fuzz::Check(status::DecodeBson(reply, &again).ok());
  tq::fuzz::Check(status::FormatPoints(status::StatusSample(again, 1, ts::Ts(1700000000))) == text);
  return 0;
}
