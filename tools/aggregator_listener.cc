// aggregator_listener: the aggregator stand-in as a program, for demos and manual runs.
//
//   aggregator_listener [--host 127.0.0.1|::1] [--port N] [--format auto|binary|text]
//                       [--names K] [--prefix P]... [--record FILE]
//
// Listens for metric datagrams on UDP on loopback (port 8034 unless --port is given; 0 picks a
// free port), prints the address to give the agent, and then once per second a summary of
// what arrived in that second: datagrams, points, distinct names, undecodable datagrams, and
// the first K names (default 5) in name order with their latest value and kind; with --prefix
// (repeatable), the first K names of each prefix in turn, so that a few of every kind show.
// With --record,
// every point received is also appended to FILE at once as one line
// "time<TAB>host<TAB>name<TAB>kind<TAB>value" (time in Unix seconds, value in Go's %v form), so
// a person or a test can see exactly what a run sent. Runs until SIGINT or SIGTERM.
#include "support/aggregator_listener.h"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using tq::support::AggregatorListener;

int Usage(const std::string& problem) {
  std::cerr << "aggregator_listener: " << problem << "\n"
            << "usage: aggregator_listener [--host 127.0.0.1|::1] [--port N]\n"
            << "                           [--format auto|binary|text] [--names K]\n"
            << "                           [--prefix P]... [--record FILE]\n";
  return 2;
}

bool ParseCount(const std::string& text, unsigned long max, unsigned long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoul(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && errno == 0 && out <= max;
}

void PrintSecond(const std::vector<tq::support::AggregatorDatagram>& got, size_t names_shown,
                 const std::vector<std::string>& prefixes) {
  size_t points = 0;
  size_t bad = 0;
  std::map<std::string, std::pair<double, char>> latest;
  for (const auto& d : got) {
    if (!d.error.empty()) ++bad;
    points += d.points.size();
    for (const auto& p : d.points) latest[p.name] = {p.value, p.kind};
  }
  char clock[16] = "";
  const time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) != nullptr) strftime(clock, sizeof clock, "%H:%M:%S", &local);
  std::string line = std::string(clock) + " datagrams=" + std::to_string(got.size()) +
                     " points=" + std::to_string(points) +
                     " names=" + std::to_string(latest.size()) + " bad=" + std::to_string(bad);
  size_t shown = 0;
  for (const std::string& prefix : prefixes.empty() ? std::vector<std::string>{""} : prefixes) {
    size_t of_prefix = 0;
    for (auto it = latest.lower_bound(prefix);
         it != latest.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      if (of_prefix++ == names_shown) break;
      char text[64];
      std::snprintf(text, sizeof text, "%.17g", it->second.first);
      line += (++shown == 1 ? "  " : ", ") + it->first + "=" + text + " " + it->second.second;
    }
  }
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  AggregatorListener::Options options;
  options.port = 8034;
  unsigned long names_shown = 5;
  std::vector<std::string> prefixes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage("unknown or incomplete option " + arg);
    const std::string v = argv[++i];
    unsigned long n = 0;
    if (arg == "--host") {
      options.host = v;
    } else if (arg == "--port") {
      if (!ParseCount(v, 65535, n)) return Usage("bad port " + v);
      options.port = static_cast<uint16_t>(n);
    } else if (arg == "--record") {
      options.record_file = v;
    } else if (arg == "--names") {
      if (!ParseCount(v, 1000, names_shown)) return Usage("bad count " + v);
    } else if (arg == "--prefix") {
      prefixes.push_back(v);
    } else if (arg == "--format") {
      if (v == "auto") {
        options.format = AggregatorListener::Format::kAuto;
      } else if (v == "binary") {
        options.format = AggregatorListener::Format::kBinary;
      } else if (v == "text") {
        options.format = AggregatorListener::Format::kText;
      } else {
        return Usage("bad format " + v);
      }
    } else {
      return Usage("unknown option " + arg);
    }
  }

  // Block the stop signals before any thread starts, then wait for one of them each second.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto started = AggregatorListener::Start(options);
  if (!started.ok()) {
    std::cerr << "aggregator_listener: " << started.error().text() << "\n";
    return 1;
  }
  std::unique_ptr<AggregatorListener> listener = std::move(*started);
  std::cout << "aggregator_listener: listening on " << listener->addr()
            << " (give the agent this aggregator address)" << std::endl;

  const timespec second{1, 0};
  for (;;) {
    const int sig = sigtimedwait(&stop, nullptr, &second);
    if (sig == SIGINT || sig == SIGTERM) break;
    PrintSecond(listener->Take(), names_shown, prefixes);
  }
  std::cout << "aggregator_listener: stopping (" << listener->empty_datagrams()
            << " empty probe datagrams)" << std::endl;
  return 0;
}
