#include "runtime/dbconn/password.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace tq::dbconn::password {

namespace detail {

kit::Result<std::string> GenerateFrom(ByteSource source, size_t n) {
  std::vector<unsigned char> buf(n);
  for (size_t done = 0; done < n;) {
    const int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (source(buf.data() + done, chunk) != 1) {
      const unsigned long code = ERR_get_error();
      char reason[256] = "unknown error";
      if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
      return kit::Error(std::string("cryptographic random source failed: ") + reason);
    }
    done += static_cast<size_t>(chunk);
  }
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = kAlphabet[buf[i] % kAlphabet.size()];
  return out;
}

}  // namespace detail

kit::Result<std::string> Generate(size_t n) { return detail::GenerateFrom(&RAND_bytes, n); }

}  // namespace tq::dbconn::password
