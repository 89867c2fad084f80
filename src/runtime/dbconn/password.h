// Passwords for the monitoring user the agent creates: characters drawn uniformly from a
// 64-character alphabet with bytes of the cryptographic random source.
//
// Thread-safe.
#ifndef TQ_RUNTIME_DBCONN_PASSWORD_H_
#define TQ_RUNTIME_DBCONN_PASSWORD_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace tq::dbconn::password {

inline constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";

// `n` characters of the alphabet, each chosen by the low six bits of one random byte; the
// random source's error when it fails.
kit::Result<std::string> Generate(size_t n);

namespace detail {

// Generate over another byte source with RAND_bytes' contract (1 on success). For tests.
using ByteSource = int (*)(unsigned char* buf, int num);
kit::Result<std::string> GenerateFrom(ByteSource source, size_t n);

}  // namespace detail

}  // namespace tq::dbconn::password

#endif  // TQ_RUNTIME_DBCONN_PASSWORD_H_
