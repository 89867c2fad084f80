/*
 * Turns a serverStatus reply into telemetry points and prints them as sorted text. The program
 * path runs from file to JSON document, to decoded ServerStatus, to sample, to text, and stops at
 * the first step that fails. StatusSample is also the step the poller uses on live replies, so the
 * text shows what a poll would send, but with host and time zeroed.
 */
#include "mongo/status/points.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "kit/gotext.h"
#include "mongo/status/names.h"

namespace tq::status {
namespace {

constexpr std::string_view kUptime = "mongo.status.uptime";
static_assert(kUptime.starts_with(kStatusPrefix));

}  // namespace

telemetry::Sample StatusSample(const ServerStatus& status, uint64_t host, ts::Ts timestamp) {
  telemetry::Sample sample = telemetry::NewSample(host, timestamp);
  // Room for the usual number of points up front; a larger sample still grows past it.
  sample.Points.reserve(640);
  sample.Add(telemetry::MetricName::Lasting(kUptime), static_cast<double>(status.Uptime),
             telemetry::kGauge);
  addStatusMetrics(sample, status, kStatusPrefix);
  return sample;
}

std::string FormatPoints(const telemetry::Sample& sample) {
  // Sorting pointers leaves the const sample in its own order and copies no specimen.
  std::vector<const telemetry::Specimen*> points;
  points.reserve(sample.Points.size());
  for (const telemetry::Specimen& point : sample.Points) points.push_back(&point);
  std::sort(points.begin(), points.end(),
            [](const auto* a, const auto* b) { return a->Name.view() < b->Name.view(); });
  std::string out;
  for (const telemetry::Specimen* p : points) {
    out.append(p->Name);
    out.push_back('\t');
    out.push_back(static_cast<char>(p->Type));
    out.push_back('\t');
    out.append(kit::FormatFloatV(p->Value));
    out.push_back('\n');
  }
  return out;
}

kit::Result<std::string> StatusPointsText(const cmd::DocView& reply) {
  ServerStatus status;
  if (kit::Status st = DecodeBson(reply, &status); !st.ok()) return st.error();
  return FormatPoints(StatusSample(status, 0, ts::Ts()));
}

int RunStatusPoints(const std::string& path, std::ostream& out, std::ostream& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err << "status_points: cannot read " << path << "\n";
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto doc = cmd::Document::FromJson(text.str());
  if (!doc.ok()) {
    err << "status_points: " << path << ": " << doc.error().text() << "\n";
    return 2;
  }
  auto points = StatusPointsText(doc->view());
  if (!points.ok()) {
    err << "status_points: " << points.error().text() << "\n";
    return 2;
  }
  out << *points;
  // A failed write also gives 2, though with no message on err.
  return out.good() ? 0 : 2;
}

}  // namespace tq::status
