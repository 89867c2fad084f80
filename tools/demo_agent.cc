// demo_agent: the agent's reporting path end to end, for the demo (scripts/demo) and manual
// runs against the stand-ins, until the program's own entry point takes this place.
//
//   demo_agent --mongo HOST:PORT --api URL [--token T] [--aggr ADDR,...] [--host-id N]
//              [--seconds N] [--text]
//
// It connects to the MongoDB server, announces itself to the API ("Agent Startup"), checks in
// at once and then each minute, and once a second runs serverStatus and sends its numeric
// fields as gauges through the aggregator sender task (binary datagrams unless --text). After
// --seconds (default 10) it stops the ticker, drains the metric channel, posts "Agent Shutdown"
// and exits. The token (default "standin-token", the stand-in's) comes from TQ_API_TOKEN when
// set, so it need not appear on a command line.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/log/log.h"
#include "foundation/polytick/ticker.h"
#include "foundation/telemetry/sample.h"
#include "foundation/ts/ts.h"
#include "kit/chan.h"
#include "kit/task.h"
#include "mongo/cmd/client.h"
#include "mongo/cmd/connector.h"
#include "transport/aggregator/sendtask.h"
#include "transport/api/client.h"
#include "transport/checkin/checkin.h"

namespace {

using namespace tq;  // NOLINT: a small program

constexpr std::string_view kAgentName = "tq-mongo-metrics";
constexpr std::string_view kVersion = "0.1.0";

struct Options {
  std::string mongo;
  std::string api;
  std::string token = "standin-token";
  std::vector<std::string> aggr = {"127.0.0.1:8034"};
  uint64_t host_id = 1;
  int seconds = 10;
  bool binary = true;
};

[[noreturn]] void Usage(const std::string& why) {
  std::cerr << "demo_agent: " << why << "\n"
            << "usage: demo_agent --mongo HOST:PORT --api URL [--token T] [--aggr ADDR,...]\n"
               "                  [--host-id N] [--seconds N] [--text]\n";
  std::exit(2);
}

std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

int64_t Number(const std::string& s, const std::string& what, int64_t min) {
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < min) Usage("bad " + what + ": " + s);
  return v;
}

Options Parse(int argc, char** argv) {
  Options o;
  if (const char* t = std::getenv("TQ_API_TOKEN"); t != nullptr && *t != '\0') o.token = t;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--mongo") {
      o.mongo = value();
    } else if (a == "--api") {
      o.api = value();
    } else if (a == "--token") {
      o.token = value();
    } else if (a == "--aggr") {
      o.aggr = SplitCommas(value());
    } else if (a == "--host-id") {
      o.host_id = static_cast<uint64_t>(Number(value(), "host id", 1));
    } else if (a == "--seconds") {
      o.seconds = static_cast<int>(Number(value(), "seconds", 1));
    } else if (a == "--text") {
      o.binary = false;
    } else {
      Usage("unknown option " + a);
    }
  }
  if (o.mongo.empty() || o.api.empty()) Usage("--mongo and --api are required");
  return o;
}

// Every numeric field of a serverStatus reply as a gauge "mongodb.status.<path>".
void AddNumbers(const cmd::DocView& doc, const std::string& prefix, telemetry::Sample& sample) {
  for (const cmd::Value& v : doc.Elements()) {
    const std::string name = prefix + telemetry::ScrubMetricNameComponent(v.key());
    if (v.IsNumber()) {
      sample.Add(name, v.Double(), telemetry::kGauge);
    } else if (v.IsDocument()) {
      AddNumbers(v.Doc(), name + ".", sample);
    }
  }
}

// Polls serverStatus on every tick and hands each reply over as one sample.
void PollStatus(const cmd::CommandRunner& db, uint64_t host, polytick::TickChan& ticks,
                aggregator::SampleChan& samples) {
  std::shared_ptr<checkin::State> state = checkin::StartWithTimeout("getStatus", {});
  checkin::ExitGuard exit(state);
  cmd::Document command;
  command.Append("serverStatus", int32_t{1});
  while (std::optional<kit::WallTime> tick = ticks.Recv()) {
    cmd::Document reply;
    kit::Status st = db.RunCommand("admin", command, &reply);
    state->CondOk(st.ok());
    if (!st.ok()) {
      log::Warnln("serverStatus failed:", st);
      continue;
    }
    telemetry::Sample sample = telemetry::NewSample(host, ts::FromTime(*tick));
    AddNumbers(reply.view(), "mongodb.status.", sample);
    samples.Send(std::move(sample));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);

  cmd::ClientSettings settings;
  const size_t colon = o.mongo.rfind(':');
  if (colon == std::string::npos) Usage("--mongo needs HOST:PORT");
  settings.hosts.push_back(
      cmd::HostPort{o.mongo.substr(0, colon),
                    static_cast<int>(Number(o.mongo.substr(colon + 1), "MongoDB port", 1))});
  settings.app_name = std::string(kAgentName);
  settings.direct_connection = true;
  settings.operation_timeout = std::chrono::seconds(5);
  auto client = cmd::Client::New(settings);
  if (!client.ok()) log::Fatalln("MongoDB client:", client.error());
  std::optional<cmd::MongoDBConnector> db = cmd::NewMongoDBConnector(*client, "admin");
  if (!db) log::Fatalln("no MongoDB connector");

  api::SetBaseURL(o.api);
  std::shared_ptr<api::Client> api_client = api::NewClient(o.token);
  checkin::Setup(kAgentName, kVersion, "", api_client);
  checkin::SendStartupEvent(*api_client, o.host_id, kAgentName, kVersion);

  auto ticker = polytick::New(std::chrono::seconds(1), std::chrono::seconds(1));
  if (!ticker.ok()) log::Fatalln("ticker:", ticker.error());

  aggregator::SampleChan samples(16);
  aggregator::DoneChan done(1);
  kit::Task sender = kit::Go("aggregator", [&] {
    aggregator::SendToAggregator(o.aggr, o.binary, kAgentName, samples, &done);
  });
  polytick::Subscriber checkin_sub = (*ticker)->Subscribe("SendLoop");
  kit::Task checkins = kit::Go("SendLoop", [&] {
    checkin::SendLoop(o.token, o.host_id, checkin_sub.C());
    checkin_sub.Unsubscribe();
  });
  polytick::Subscriber status_sub = (*ticker)->Subscribe("getStatus");
  kit::Task poller = kit::Go("getStatus", [&] {
    PollStatus(*db, o.host_id, status_sub.C(), samples);
    status_sub.Unsubscribe();
  });

  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  (*ticker)->Stop();
  poller.Join();
  checkins.Join();
  samples.Close();
  sender.Join();
  checkin::Send(o.host_id);  // the final states of the tasks
  checkin::SendShutdownEvent(*api_client, o.host_id, "demo finished");
  return 0;
}
