/*
 * Fills a buffer from a byte source and encodes it as hexadecimal text, with RAND_bytes as the
 * source behind Rand. A failed read ends the process inside the fill loop, so a partly filled
 * buffer is not encoded.
 */
#include "foundation/uuid/uuid.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <vector>

#include "kit/exit.h"
#include "kit/panic.h"
#include "kit/task.h"

namespace tq::uuid {
namespace detail {

std::string RandFrom(ByteSource source, size_t n) {
  std::vector<unsigned char> buf(n);
  for (size_t done = 0; done < n;) {
    // The source takes an int count, so a request above INT_MAX bytes is split over several calls.
    const int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (source(buf.data() + done, chunk) != 1) {
      const unsigned long code = ERR_get_error();
      char reason[256] = "unknown error";
      // A code of 0 means that OpenSSL's error queue is empty, and the default reason stays.
      if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
      kit::ReportPanic(
          kit::CurrentTaskName(),
          std::make_exception_ptr(kit::Panic(
              std::string("random id: the cryptographic random source failed: ") + reason)));
      kit::Exit(1);
    }
    done += static_cast<size_t>(chunk);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[buf[i] >> 4];
    out[2 * i + 1] = kHex[buf[i] & 0xf];
  }
  return out;
}

}  // namespace detail

std::string Rand(size_t n) { return detail::RandFrom(&RAND_bytes, n); }

}  // namespace tq::uuid
