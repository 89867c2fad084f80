// agent_floor: the input and output a monitoring agent of one MongoDB server cannot avoid each
// second, and nothing else; scripts/bench agent runs it beside the agent and compares their CPU
// time. At each whole second, on one thread:
//   - serverStatus, replSetGetStatus and the process list's currentOp (the agent's command)
//     through the driver (one client, no pool), and a walk of every element of the serverStatus
//     and currentOp replies;
//   - the datagrams the agent sends for that second at its defaults: its status and process-list
//     samples and its two small self-monitoring samples (missed ticks, API traffic), which reach
//     the sender at the start of the second, ahead of the others. They go through the packet
//     sender's own pacer on 29 ms ticks of a phase drawn at the start, as binary datagrams of at
//     most 508 bytes made by the aggregator encoder, each tick's in one batch as the sender
//     writes them.
// The samples are made once (the status sample from the first serverStatus reply, the
// process-list sample from the first currentOp reply, each with the sender's self metric) and
// stamped with each second.
//
//   agent_floor --mongo HOST:PORT --aggr HOST:PORT [--seconds N]
//
// Runs N seconds (default 10), then prints one line of counts and exits 0; exits 2 on bad usage
// or when the first serverStatus fails.
#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/log/log.h"
#include "foundation/telemetry/sample.h"
#include "foundation/ts/ts.h"
#include "mongo/cmd/document.h"
#include "mongo/cmd/driver_counters.h"
#include "mongo/status/points.h"
#include "mongo/status/status_types.h"
#include "query/processlist/processlist.h"
#include "transport/aggregator/client.h"
#include "transport/aggregator/encode.h"
#include "transport/aggregator/pacer.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAgentPrefix = "agents.tq_mongo_metrics.";
constexpr std::string_view kSelfMetric = "agents.tq_mongo_metrics.metrics_sent.count";
constexpr uint64_t kHost = 4242;
constexpr int kMaxDepth = 100;

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "agent_floor: %s\nusage: agent_floor --mongo HOST:PORT --aggr HOST:PORT "
               "[--seconds N]\n",
               why.c_str());
  std::exit(2);
}

// Sleeps until `at` on the system clock.
void SleepUntil(std::chrono::system_clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  timespec ts{static_cast<time_t>(ns.count() / 1000000000),
              static_cast<long>(ns.count() % 1000000000)};
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// Visits every element of a document, sub-documents and arrays included; returns their count
// and adds every number to `sum`, so the walk cannot be left out.
size_t Walk(bson_iter_t* it, double& sum, int depth) {
  size_t n = 0;
  while (bson_iter_next(it)) {
    ++n;
    switch (bson_iter_type(it)) {
      case BSON_TYPE_DOUBLE:
      case BSON_TYPE_INT32:
      case BSON_TYPE_INT64:
      case BSON_TYPE_BOOL:
        sum += bson_iter_as_double(it);
        break;
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        bson_iter_t child;
        if (depth < kMaxDepth && bson_iter_recurse(it, &child)) n += Walk(&child, sum, depth + 1);
        break;
      }
      default:
        break;
    }
  }
  return n;
}

// Collects the datagrams of one sample and writes them in one batch.
class Batch : public tq::aggregator::DatagramSink {
 public:
  void OnDatagram(std::string_view bytes, size_t) override {
    offsets_.push_back(arena_.size());
    arena_.append(bytes);
  }
  void OnDropped(const tq::telemetry::Specimen&) override {}

  // Returns the bytes written.
  size_t Write(tq::aggregator::Client& client) {
    views_.clear();
    for (size_t i = 0; i < offsets_.size(); ++i) {
      const size_t end = i + 1 < offsets_.size() ? offsets_[i + 1] : arena_.size();
      views_.emplace_back(arena_.data() + offsets_[i], end - offsets_[i]);
    }
    results_.assign(views_.size(), tq::aggregator::WriteResult{});
    client.WriteBatch(views_, results_);
    size_t bytes = 0;
    for (const auto& r : results_) bytes += r.n;
    datagrams_ += views_.size();
    arena_.clear();
    offsets_.clear();
    return bytes;
  }
  size_t datagrams() const { return datagrams_; }

 private:
  std::string arena_;
  std::vector<size_t> offsets_;
  std::vector<std::string_view> views_;
  std::vector<tq::aggregator::WriteResult> results_;
  size_t datagrams_ = 0;
};

// Adds the sender's self metric, as the agent's sender does to every sample.
void AddSelfMetric(tq::telemetry::Sample& s) {
  s.Add(kSelfMetric, static_cast<double>(s.GetNumMetrics()), tq::telemetry::kCount);
}

// The process list's sample of one currentOp reply, made as the agent's poller makes it; an
// empty sample when the reply holds no operation.
tq::telemetry::Sample ProcesslistSample(const bson_t& reply) {
  tq::processlist::ProcessList list;
  tq::cmd::DocView view(bson_get_data(&reply), reply.len);
  if (!tq::processlist::DecodeBson(view, &list).ok() || list.InProg.empty()) return {};
  tq::processlist::Options options;
  options.host_id = kHost;
  tq::processlist::Classifier classifier(nullptr, nullptr, false, {}, options);
  tq::processlist::aggregationsData aggs;
  tq::processlist::TickCounts counts;
  classifier.Classify(list.InProg, aggs, counts);
  tq::telemetry::Sample s = tq::processlist::TickSample(kHost, tq::ts::Ts(), aggs, counts);
  AddSelfMetric(s);
  return s;
}

// A sample of `names`, with the sender's self metric, as the agent's self-monitoring sends it.
tq::telemetry::Sample SmallSample(
    std::initializer_list<std::pair<std::string_view, uint8_t>> names) {
  tq::telemetry::Sample s = tq::telemetry::NewSample(kHost, tq::ts::Ts());
  for (const auto& [name, type] : names) {
    s.Add(std::string(kAgentPrefix) + std::string(name), 0, type);
  }
  AddSelfMetric(s);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  tq::cmd::UnlinkDriverCounters();  // as the agent does: the bench ends it with a signal
  std::string mongo, aggr;
  long seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) Usage("missing value of " + std::string(arg));
    if (arg == "--mongo") {
      mongo = argv[++i];
    } else if (arg == "--aggr") {
      aggr = argv[++i];
    } else if (arg == "--seconds") {
      char* end = nullptr;
      seconds = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || seconds < 1) Usage("bad --seconds " + std::string(argv[i]));
    } else {
      Usage("unknown argument " + std::string(arg));
    }
  }
  if (mongo.empty() || aggr.empty()) Usage("--mongo and --aggr are required");

  mongoc_init();
  mongoc_log_set_handler(nullptr, nullptr);
  // The agent's code that makes the process-list sample logs what it cannot normalise.
  tq::log::SetLevel(tq::log::kDisabled);
  const std::string uri_text = "mongodb://" + mongo + "/?directConnection=true&appname=agent_floor";
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &error);
  if (uri == nullptr) Usage("bad --mongo: " + std::string(error.message));
  mongoc_client_t* client = mongoc_client_new_from_uri(uri);
  mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
  auto udp = tq::aggregator::NewClient("auto", aggr);
  if (!udp.ok()) Usage("bad --aggr: " + udp.error().text());

  bson_t server_status = BSON_INITIALIZER;
  BSON_APPEND_INT32(&server_status, "serverStatus", 1);
  bson_t repl_status = BSON_INITIALIZER;
  BSON_APPEND_INT32(&repl_status, "replSetGetStatus", 1);
  const tq::cmd::Document current_op = tq::processlist::CurrentOpCommand();

  // The samples of every second, in the order they reach the sender.
  enum { kMissedTicks, kApiTraffic, kStatus, kProcesslist, kSamples };
  std::vector<tq::telemetry::Sample> samples(kSamples);
  samples[kMissedTicks] = SmallSample({{"dropped_ticks", tq::telemetry::kCount}});
  samples[kApiTraffic] = SmallSample({{"api.total.req_count", tq::telemetry::kCumulative},
                                      {"api.total.bytes_sent", tq::telemetry::kCumulative},
                                      {"api.hosts.bytes_sent", tq::telemetry::kCumulative},
                                      {"api.events.bytes_sent", tq::telemetry::kCumulative},
                                      {"api.asserts.bytes_sent", tq::telemetry::kCumulative}});
  tq::telemetry::Sample& sample = samples[kStatus];
  tq::aggregator::BinaryEncoder encoder(tq::aggregator::kPacketDatagramSize);
  Batch batch;
  size_t points = 0;
  // The pacer takes each sample and hands it back to be sent, oldest first (all of a second
  // are offered with its stamp, and each second's are sent before the next's are offered); it
  // goes back to its place for the next second.
  std::deque<size_t> offered;
  tq::aggregator::Pacer pacer([&](tq::telemetry::Sample& s) {
    encoder.Encode(s, batch);
    points += s.GetNumMetrics();
    samples[offered.front()] = std::move(s);
    offered.pop_front();
  });
  const auto offer = [&](size_t i, tq::ts::Ts stamp) {
    if (samples[i].Points.empty()) return;  // the process list saw no operation
    samples[i].Timestamp = stamp;
    offered.push_back(i);
    pacer.OnSample(std::move(samples[i]), std::chrono::system_clock::now());
  };
  // The sender's ticks: every 29 ms from a phase drawn at the start.
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<int64_t> tick_phase(0, tq::aggregator::kPacingTick.count() - 1);
  const auto first_tick =
      std::chrono::system_clock::now() + std::chrono::nanoseconds(tick_phase(rng));
  const auto next_tick = [&](std::chrono::system_clock::time_point after) {
    const auto periods = (after - first_tick) / tq::aggregator::kPacingTick + 1;
    return first_tick + periods * tq::aggregator::kPacingTick;
  };
  size_t replies = 0, failures = 0, elements = 0, bytes = 0, op_replies = 0;
  bool processlist_made = false;
  double sum = 0;

  auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (long s = 0; s < seconds; ++s) {
    second += 1s;
    SleepUntil(second);
    const tq::ts::Ts stamp = tq::ts::FromTime(second);
    if (!sample.Points.empty()) {
      offer(kMissedTicks, stamp);
      offer(kApiTraffic, stamp);
    }
    bson_t reply;
    if (mongoc_client_command_simple(client, "admin", &server_status, nullptr, &reply, &error)) {
      ++replies;
      bson_iter_t it;
      if (bson_iter_init(&it, &reply)) elements += Walk(&it, sum, 0);
      if (sample.Points.empty()) {
        tq::status::ServerStatus status;
        tq::cmd::DocView view(bson_get_data(&reply), reply.len);
        if (tq::status::DecodeBson(view, &status).ok()) {
          sample = tq::status::StatusSample(status, kHost, tq::ts::Ts());
          AddSelfMetric(sample);
        }
      }
    } else {
      ++failures;
    }
    bson_destroy(&reply);
    if (sample.Points.empty()) {
      std::fprintf(stderr, "agent_floor: serverStatus failed: %s\n", error.message);
      return 2;
    }
    // The driver's reply to a standalone server is an error; the round trip is what counts.
    mongoc_client_command_simple(client, "admin", &repl_status, nullptr, &reply, &error);
    bson_destroy(&reply);
    if (mongoc_client_command_simple(client, "admin", current_op.bson(), nullptr, &reply, &error)) {
      ++op_replies;
      bson_iter_t it;
      if (bson_iter_init(&it, &reply)) elements += Walk(&it, sum, 0);
      if (!processlist_made) samples[kProcesslist] = ProcesslistSample(reply);
      processlist_made = true;
    }
    bson_destroy(&reply);

    if (s == 0) {  // the small samples of the first second wait for the status sample
      offer(kMissedTicks, stamp);
      offer(kApiTraffic, stamp);
    }
    offer(kStatus, stamp);
    offer(kProcesslist, stamp);
    // The sender wakes at the ticks that may let something out, until nothing is held.
    while (pacer.held() > 0) {
      auto tick = next_tick(std::chrono::system_clock::now());
      while (pacer.QuietTick(tick)) tick += tq::aggregator::kPacingTick;
      SleepUntil(tick);
      pacer.OnTick(std::chrono::system_clock::now());
      bytes += batch.Write(**udp);
    }
  }
  std::printf(
      "agent_floor: %ld s: %zu serverStatus replies (%zu failed), %zu currentOp replies, %zu "
      "elements walked, %zu points in %zu datagrams, %zu bytes (checksum %g)\n",
      seconds, replies, failures, op_replies, elements, points, batch.datagrams(), bytes, sum);
  bson_destroy(&server_status);
  bson_destroy(&repl_status);
  mongoc_client_destroy(client);
  mongoc_uri_destroy(uri);
  mongoc_cleanup();
  return 0;
}
