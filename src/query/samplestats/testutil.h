// Helpers of the sample stage's tests (not part of the library).
#ifndef TQ_QUERY_SAMPLESTATS_TESTUTIL_H_
#define TQ_QUERY_SAMPLESTATS_TESTUTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/polytick/ticker.h"
#include "query/digestqueue/digestqueue.h"

namespace tq::samplestats::testutil {

// A digest queue whose sender never ticks, so what it took stays known and queued.
class Queue {
 public:
  explicit Queue(int queue_size = 2000) {
    queue_ = digestqueue::DigestQueue::NewDigestQueue(queue_size, 20000, 0,
                                                      std::make_shared<NoApi>(), ticks_, nullptr);
  }
  ~Queue() {
    ticks_.Close();
    queue_->Close();
    queue_->WaitDone(std::chrono::seconds(10));
  }
  digestqueue::DigestQueue* get() const { return queue_.get(); }

  // The ids the queue knows, ascending, separated by blanks.
  std::string KnownIds() const {
    const std::string s = queue_->String();
    const size_t open = s.rfind('{');
    std::istringstream in(s.substr(open + 1, s.size() - open - 2));
    std::vector<uint64_t> ids;
    for (uint64_t id; in >> id;) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (uint64_t id : ids) out += (out.empty() ? "" : " ") + std::to_string(id);
    return out;
  }

 private:
  class NoApi : public digestqueue::ApiClient {
   public:
    api::Outcome BulkCreate(const std::vector<api::Query>&) override { return {}; }
  };
  polytick::TickChan ticks_{1};
  std::shared_ptr<digestqueue::DigestQueue> queue_;
};

// A fresh directory, removed with its content at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "samplestats.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline std::string ReadFile(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// The records of a CSV file as Python's csv module reads them (a list of lists of texts).
inline nlohmann::json ReadCsvWithPython(const std::string& path) {
  // The system's Python when there is one (a version manager's shim on PATH is slow to start).
  const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  const std::string cmd =
      python +
      " -c 'import csv, json, sys; "
      "print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\", encoding=\"utf-8\")))))' "
      "'" +
      path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run python3";
    return nullptr;
  }
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  if (status != 0) {
    ADD_FAILURE() << "python3's csv reader failed (status " << status << "): " << out;
    return nullptr;
  }
  return nlohmann::json::parse(out, nullptr, false);
}

}  // namespace tq::samplestats::testutil

#endif  // TQ_QUERY_SAMPLESTATS_TESTUTIL_H_
