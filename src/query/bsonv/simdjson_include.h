// simdjson for this package. Under clang (the fuzz build) its x86 kernels are left out: that
// build also sees the C compiler's own intrinsics headers, which clang cannot compile. The
// on-demand parser uses the portable kernel in the regular build as well, so both builds read
// JSON the same way.
#ifndef TQ_QUERY_BSONV_SIMDJSON_INCLUDE_H_
#define TQ_QUERY_BSONV_SIMDJSON_INCLUDE_H_

#if defined(__clang__)
#ifndef SIMDJSON_IMPLEMENTATION_HASWELL
#define SIMDJSON_IMPLEMENTATION_HASWELL 0
#endif
#ifndef SIMDJSON_IMPLEMENTATION_WESTMERE
#define SIMDJSON_IMPLEMENTATION_WESTMERE 0
#endif
#ifndef SIMDJSON_IMPLEMENTATION_ICELAKE
#define SIMDJSON_IMPLEMENTATION_ICELAKE 0
#endif
#endif

#include <simdjson.h>  // IWYU pragma: export

#endif  // TQ_QUERY_BSONV_SIMDJSON_INCLUDE_H_
