/*
 * Builds the segment name from the calling process's pid and unlinks it, ignoring the result.
 */
#include "mongo/cmd/driver_counters.h"

#include <sys/mman.h>
#include <unistd.h>

namespace tq::cmd {

std::string DriverCountersName() { return "/mongoc-" + std::to_string(getpid()); }

void UnlinkDriverCounters() { shm_unlink(DriverCountersName().c_str()); }

}  // namespace tq::cmd
