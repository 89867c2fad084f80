// Metric-name components made from server data into caller-owned buffers, so that the query
// aggregation can key its families without allocating once the buffers have grown.
//
// Each function gives the same text as its allocating counterpart: ScrubInto as
// telemetry::ScrubMetricNameComponent, DigestNumbersInto as telemetry::DigestNumbers,
// ScrubOriginInto as common::ScrubOriginTag. `out` is overwritten.
#ifndef TQ_QUERY_AGGREGATE_SCRUB_H_
#define TQ_QUERY_AGGREGATE_SCRUB_H_

#include <string>
#include <string_view>

namespace tq::aggregate {

// `s` without white space (as Unicode defines it, in UTF-8) at both ends.
std::string_view TrimSpace(std::string_view s);

void ScrubInto(std::string& out, std::string_view s);
void DigestNumbersInto(std::string& out, std::string_view s);
void ScrubOriginInto(std::string& out, std::string_view origin);
// The host part of a client address that ScrubOriginInto scrubs: inside the brackets of
// "[host]:port", before the first ':' of "host:port", else the whole text.
std::string_view OriginHost(std::string_view origin);

}  // namespace tq::aggregate

#endif  // TQ_QUERY_AGGREGATE_SCRUB_H_
