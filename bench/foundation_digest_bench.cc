// SQL digester: `Digest` in comment mode (the sample intake's call: DigestCollectComments alone)
// on statements of 80 B, 2 KB, 16 KB and 64 KB at the default maximum digest length of 2048
// bytes, and the full digest (flags 0) on the same statements for comparison. A statement longer
// than the budget is read only up to budget + 63 bytes, so the time per call stays flat beyond
// that (bytes/s grows with the size).
//
// `Digest` rewrites its buffer in place, and only within the first budget + 63 bytes; each
// iteration puts those bytes back, so the copy costs the same at every size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "alloc_count.h"
#include "foundation/digest/digest.h"

namespace {

constexpr int64_t kBudget = 2048;

// A statement of about `size` bytes with block comments at its start, in the middle and near
// its end: an INSERT with as many rows as fit, or a short SELECT for tiny sizes.
std::string Statement(size_t size) {
  if (size <= 100) {
    std::string s = "/* app=web */ SELECT id, name FROM users WHERE id = 42 /* ctl=users */";
    s.resize(size, ' ');
    return s;
  }
  std::string s =
      "/* app=billing, controller=orders, action=create */ INSERT INTO orders (id, customer, "
      "total, note) VALUES ";
  for (int i = 0; s.size() < size - 40; ++i) {
    if (i > 0) s.append(", ");
    s.append("(").append(std::to_string(i)).append(", 'customer").append(std::to_string(i));
    s.append("', ").append(std::to_string(i * 7)).append(".25, NULL)");
    if (s.size() > size / 2 && s.find("/* mid") == std::string::npos) s.append(" /* mid=1 */");
  }
  s.append(" /* trace=abc123 */");
  s.resize(size, ' ');
  return s;
}

void RunDigest(benchmark::State& state, uint32_t flags) {
  tq::digest::SetMaxDigestLen(kBudget);
  const std::string statement = Statement(static_cast<size_t>(state.range(0)));
  std::string buffer = statement;
  const size_t touched = std::min(statement.size(), static_cast<size_t>(kBudget + 63));
  size_t comment_bytes = 0;
  tq::bench::CountAllocations allocs(state);
  for (auto _ : state) {
    std::memcpy(buffer.data(), statement.data(), touched);
    const tq::digest::DigestResult r = tq::digest::Digest(std::span<char>(buffer), flags);
    comment_bytes = r.comments.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * statement.size()));
  state.counters["comment_bytes"] = static_cast<double>(comment_bytes);
}

void BM_DigestCommentMode(benchmark::State& state) {
  RunDigest(state, tq::digest::DigestCollectComments);
}
BENCHMARK(BM_DigestCommentMode)->Arg(80)->Arg(2 << 10)->Arg(16 << 10)->Arg(64 << 10);

void BM_DigestFull(benchmark::State& state) { RunDigest(state, 0); }
BENCHMARK(BM_DigestFull)->Arg(80)->Arg(2 << 10)->Arg(16 << 10)->Arg(64 << 10);

}  // namespace
