// Random identifiers (event ids and the like) as lower-case hexadecimal text.
#ifndef TQ_FOUNDATION_UUID_UUID_H_
#define TQ_FOUNDATION_UUID_UUID_H_

#include <cstddef>
#include <string>

namespace tq::uuid {

// 2n lower-case hexadecimal characters encoding n bytes from the cryptographic random source
// ("" for n = 0). A failing random source cannot be ignored (the ids would repeat): it is
// reported as a panic report and ends the process with status 1. Thread-safe.
std::string Rand(size_t n = 16);

namespace detail {

// Rand over another byte source with RAND_bytes' contract (1 on success). For tests.
using ByteSource = int (*)(unsigned char* buf, int num);
std::string RandFrom(ByteSource source, size_t n);

}  // namespace detail

}  // namespace tq::uuid

#endif  // TQ_FOUNDATION_UUID_UUID_H_
