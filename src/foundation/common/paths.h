// Path texts: replacing a placeholder inside a path, and the tag of a query's client origin.
#ifndef TQ_FOUNDATION_COMMON_PATHS_H_
#define TQ_FOUNDATION_COMMON_PATHS_H_

#include <string>
#include <string_view>
#include <vector>

namespace tq::common {

// Replaces the first occurrence of `part` (a plain substring anywhere in `path`) by
// `replacement`, then joins the non-empty pieces before, replacement and after with "/" and
// cleans the result lexically (see CleanPath). An empty or absent part leaves the path as it is.
// "{RUNDIR}/x/ipc.gob" with "{RUNDIR}" -> "/var/run/t" gives "/var/run/t/x/ipc.gob".
std::string ReplacePathPart(std::string_view path, std::string_view part,
                            std::string_view replacement);

// ReplacePathPart on each path, in order.
std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& paths,
                                              std::string_view part, std::string_view replacement);

// The shortest lexically equal path: runs of "/" become one, "." elements go, ".." removes the
// element before it (and is dropped at the root), no trailing "/" except for the root itself;
// an empty result is ".".
std::string CleanPath(std::string_view path);

// The host of a client origin, scrubbed into one metric-name component: "[fe80::1]:27017"
// keeps "fe80::1", "dbhost:27017" keeps "dbhost" (so "10.0.0.5:51234" gives "10_0_0_5"); an
// empty origin stays empty.
std::string ScrubOriginTag(std::string_view origin);

}  // namespace tq::common

#endif  // TQ_FOUNDATION_COMMON_PATHS_H_
